package dev.fennelwick.evidence;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.net.InetAddress;
import java.net.URI;
import java.net.URISyntaxException;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.net.http.HttpTimeoutException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CompletionStage;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.Flow;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

/**
 * An OpenAI-compatible chat-completions client. Redirects are never followed, TLS is
 * verified by the JDK's defaults, and plain http is allowed only to a loopback host, so a key
 * never crosses the network unencrypted. Failures become REVIEW_MODEL_* codes.
 */
public final class ModelClient {
    public static final class ModelException extends Exception {
        public final String code;

        public ModelException(String code) {
            super(code);
            this.code = code;
        }
    }

    /** The largest answer read from a provider; a larger one is refused, not collected. */
    static final int MAX_ANSWER = 16 << 20;

    private static final class AnswerTooLarge extends IOException {
        AnswerTooLarge() {
            super("the provider's answer exceeds " + MAX_ANSWER + " bytes");
        }
    }

    /** Collects a body up to `limit` bytes and cancels the exchange past it. */
    private static final class LimitedBody implements HttpResponse.BodySubscriber<byte[]> {
        private final int limit;
        private final CompletableFuture<byte[]> result = new CompletableFuture<>();
        private final ByteArrayOutputStream out = new ByteArrayOutputStream();
        private Flow.Subscription subscription;

        LimitedBody(int limit) {
            this.limit = limit;
        }

        @Override
        public CompletionStage<byte[]> getBody() {
            return result;
        }

        @Override
        public void onSubscribe(Flow.Subscription s) {
            subscription = s;
            s.request(Long.MAX_VALUE);
        }

        @Override
        public void onNext(List<ByteBuffer> items) {
            if (result.isDone()) return;
            for (ByteBuffer b : items) {
                if (b.remaining() > limit - out.size()) {
                    result.completeExceptionally(new AnswerTooLarge());
                    subscription.cancel();
                    return;
                }
                byte[] chunk = new byte[b.remaining()];
                b.get(chunk);
                out.write(chunk, 0, chunk.length);
            }
        }

        @Override
        public void onError(Throwable t) {
            result.completeExceptionally(t);
        }

        @Override
        public void onComplete() {
            result.complete(out.toByteArray());
        }
    }

    private final Duration timeout;
    private final HttpClient client;

    public ModelClient(Duration timeout) {
        this.timeout = timeout;
        this.client = HttpClient.newBuilder()
                .followRedirects(HttpClient.Redirect.NEVER)
                .connectTimeout(timeout)
                .build();
    }

    /** "scheme://host:port" of an acceptable base address, else REVIEW_MODEL_INVALID_CONFIG. */
    public static String origin(String baseUrl) throws ModelException {
        URI uri;
        try {
            uri = new URI(baseUrl);
        } catch (URISyntaxException e) {
            throw new ModelException("REVIEW_MODEL_INVALID_CONFIG");
        }
        String scheme = uri.getScheme() == null ? "" : uri.getScheme().toLowerCase(Locale.ROOT);
        String host = uri.getHost();
        if (host == null || uri.getRawUserInfo() != null || uri.getRawQuery() != null
                || uri.getRawFragment() != null)
            throw new ModelException("REVIEW_MODEL_INVALID_CONFIG");
        if (scheme.equals("http")) {
            if (!isLoopback(host)) throw new ModelException("REVIEW_MODEL_INVALID_CONFIG");
        } else if (!scheme.equals("https")) {
            throw new ModelException("REVIEW_MODEL_INVALID_CONFIG");
        }
        int port = uri.getPort() != -1 ? uri.getPort() : scheme.equals("https") ? 443 : 80;
        return scheme + "://" + host.toLowerCase(Locale.ROOT) + ":" + port;
    }

    private static boolean isLoopback(String host) {
        String h = host.startsWith("[") ? host.substring(1, host.length() - 1) : host;
        if (h.equalsIgnoreCase("localhost")) return true;
        // Only literal addresses count: a name is never resolved to decide this.
        if (!h.matches("[0-9.]+") && !h.contains(":")) return false;
        try {
            return InetAddress.getByName(h).isLoopbackAddress();
        } catch (IOException e) {
            return false;
        }
    }

    /** Sends one chat completion and answers the first choice's message text. */
    public String complete(String baseUrl, String modelId, String apiKey, String system, String user)
            throws ModelException {
        origin(baseUrl);
        String base = baseUrl.endsWith("/") ? baseUrl.substring(0, baseUrl.length() - 1) : baseUrl;
        Map<String, Object> body = Json.object();
        body.put("model", modelId);
        List<Object> messages = new ArrayList<>();
        messages.add(message("system", system));
        messages.add(message("user", user));
        body.put("messages", messages);
        body.put("temperature", 0L);
        HttpRequest.Builder request;
        try {
            request = HttpRequest.newBuilder(new URI(base + "/chat/completions"))
                    .timeout(timeout)
                    .header("Content-Type", "application/json")
                    .POST(HttpRequest.BodyPublishers.ofString(Json.write(body)));
        } catch (URISyntaxException | IllegalArgumentException e) {
            throw new ModelException("REVIEW_MODEL_INVALID_CONFIG");
        }
        if (apiKey != null) request.header("Authorization", "Bearer " + apiKey);
        // The whole answer, head and body, within the timeout and the size bound.
        CompletableFuture<HttpResponse<byte[]>> pending =
                client.sendAsync(request.build(), info -> new LimitedBody(MAX_ANSWER));
        HttpResponse<byte[]> response;
        try {
            response = pending.get(timeout.toMillis(), TimeUnit.MILLISECONDS);
        } catch (TimeoutException e) {
            pending.cancel(true);
            throw new ModelException("REVIEW_MODEL_TIMEOUT");
        } catch (ExecutionException e) {
            Throwable cause = e.getCause();
            if (cause instanceof AnswerTooLarge) throw new ModelException("REVIEW_MODEL_INVALID_RESPONSE");
            if (cause instanceof HttpTimeoutException) throw new ModelException("REVIEW_MODEL_TIMEOUT");
            throw new ModelException("REVIEW_MODEL_CONNECTION_FAILED");
        } catch (InterruptedException e) {
            pending.cancel(true);
            Thread.currentThread().interrupt();
            throw new ModelException("REVIEW_MODEL_CONNECTION_FAILED");
        }
        int status = response.statusCode();
        String text = new String(response.body(), StandardCharsets.UTF_8);
        if (status < 200 || status > 299) throw new ModelException(statusCode(status, text));
        try {
            Map<String, Object> doc = Json.obj(Json.parse(text));
            List<Object> choices = Json.list(doc.get("choices"));
            if (choices.isEmpty()) throw new ModelException("REVIEW_MODEL_INVALID_RESPONSE");
            Map<String, Object> msg = Json.obj(Json.obj(choices.get(0)).get("message"));
            return Json.str(msg, "content");
        } catch (Json.ParseException e) {
            throw new ModelException("REVIEW_MODEL_INVALID_RESPONSE");
        }
    }

    private static Map<String, Object> message(String role, String content) {
        Map<String, Object> m = Json.object();
        m.put("role", role);
        m.put("content", content);
        return m;
    }

    static String statusCode(int status, String body) {
        String lower = body == null ? "" : body.toLowerCase(Locale.ROOT);
        if (status == 401 || status == 403) return "REVIEW_MODEL_AUTH_FAILED";
        if (status == 404) return "REVIEW_MODEL_NOT_FOUND";
        if (status == 429) {
            return lower.contains("insufficient_quota") || lower.contains("quota")
                    ? "REVIEW_MODEL_QUOTA_EXCEEDED" : "REVIEW_MODEL_RATE_LIMITED";
        }
        if (status == 400 || status == 413 || status == 422) {
            if (lower.contains("context_length") || lower.contains("context window")
                    || lower.contains("maximum context") || status == 413)
                return "REVIEW_WINDOW_EXCEEDED";
            if (lower.contains("unsupported") || lower.contains("unrecognized"))
                return "REVIEW_MODEL_UNSUPPORTED_PARAMETER";
            return "REVIEW_MODEL_REQUEST_REJECTED";
        }
        if (status == 408 || status == 504) return "REVIEW_MODEL_TIMEOUT";
        if (status >= 500) return "REVIEW_MODEL_SERVICE_ERROR";
        return "REVIEW_MODEL_PROVIDER_ERROR";
    }
}
