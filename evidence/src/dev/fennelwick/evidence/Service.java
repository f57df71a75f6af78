package dev.fennelwick.evidence;

import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpServer;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.URLDecoder;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.security.SecureRandom;
import java.time.Duration;
import java.time.Instant;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HexFormat;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Optional;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.atomic.AtomicBoolean;
import javax.crypto.Mac;
import javax.crypto.spec.SecretKeySpec;

/**
 * The local evidence service: stores captures, runs reviews over verified texts, keeps
 * reviews, benchmarks and the review model's configuration, all on 127.0.0.1 behind the
 * token it writes into the evidence directory.
 */
public final class Service {
    static final String PROMPT_VERSION = "execution-2-task";
    static final String QUESTION_PROMPT_VERSION = "execution-2-question";
    static final int MAX_LINE = 1_052_672;
    static final long HEARTBEAT_MS = 30_000;

    final int port;
    final Path evidence;
    final Path store;
    final Faults faults;
    final String token;
    final byte[] key;
    final AtomicBoolean ready = new AtomicBoolean(false);
    final Map<String, Progress> running = new ConcurrentHashMap<>();
    /** Reviews that ended without a stored review (failed, cancelled), newest last, for the progress route. */
    private final Map<String, Progress> finished = new java.util.LinkedHashMap<>();
    private static final int FINISHED_KEPT = 1024;
    final Object configLock = new Object();
    final ModelClient client;

    static final class Progress {
        volatile String state = "PENDING";
        volatile String failureCode = null;
        volatile long completed = 0;
        volatile long total = 0;
        final AtomicBoolean cancel = new AtomicBoolean(false);
        volatile List<Object> segmentDetails = new ArrayList<>();
    }

    static final class Problem extends Exception {
        final int status;
        final String code;

        Problem(int status, String code) {
            super(code);
            this.status = status;
            this.code = code;
        }
    }

    /** The single-instance lock, held for the life of the process: a local of main would be
     * collected once main returns, and the collector would close its file and so release it. */
    private static FileChannel instanceLockFile;
    private static FileLock instanceLock;

    void keepFinished(String requestId, Progress p) {
        synchronized (finished) {
            finished.remove(requestId);
            finished.put(requestId, p);
            if (finished.size() > FINISHED_KEPT) finished.remove(finished.keySet().iterator().next());
        }
    }

    void forgetFinished(String requestId) {
        synchronized (finished) {
            finished.remove(requestId);
        }
    }

    Progress finished(String requestId) {
        synchronized (finished) {
            return finished.get(requestId);
        }
    }

    Service(int port, Path evidence, Faults faults, String token) {
        this.port = port;
        this.evidence = evidence;
        this.store = evidence.resolve("service");
        this.faults = faults;
        this.token = token;
        this.key = HexFormat.of().parseHex(token);
        this.client = new ModelClient(Duration.ofMillis(faults.modelTimeoutMs));
    }

    public static void main(String[] args) throws Exception {
        String dataDir = System.getenv("FENNELWICK_DATA_DIR");
        String portText = System.getenv("FENNELWICK_API_PORT");
        if (dataDir == null || dataDir.isEmpty() || !Path.of(dataDir).isAbsolute()) fail("FENNELWICK_DATA_DIR must be an absolute path");
        int port;
        try {
            port = Integer.parseInt(portText == null ? "" : portText);
        } catch (NumberFormatException e) {
            port = 0;
        }
        if (port < 1 || port > 65535) fail("FENNELWICK_API_PORT must be a port number");
        Faults faults = Faults.parse(args);

        Path evidence = Path.of(dataDir).resolve("evidence");
        Store.ensurePrivateDirectory(evidence);
        // One service per evidence directory; a second one leaves everything as it found it.
        instanceLockFile = FileChannel.open(evidence.resolve("service.lock"),
                Set.of(StandardOpenOption.CREATE, StandardOpenOption.WRITE),
                PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------")));
        instanceLock = instanceLockFile.tryLock();
        if (instanceLock == null) {
            System.err.println("evidence service: another instance holds " + evidence);
            System.exit(3);
        }
        Path storeDir = evidence.resolve("service");
        Store.ensurePrivateDirectory(storeDir);
        for (String sub : List.of("captures", "reviews", "benchmarks"))
            Store.ensurePrivateDirectory(storeDir.resolve(sub));

        byte[] secret = new byte[32];
        new SecureRandom().nextBytes(secret);
        String token = HexFormat.of().formatHex(secret);
        // The token is in place before the port opens: whoever connects reads it right away.
        Store.writeAtomically(evidence.resolve("local-api.token"), token);

        Service service = new Service(port, evidence, faults, token);
        HttpServer server = HttpServer.create(new InetSocketAddress(InetAddress.getByName("127.0.0.1"), port), 64);
        ExecutorService pool = Executors.newCachedThreadPool(r -> {
            Thread t = new Thread(r, "evidence-http");
            t.setDaemon(true);
            return t;
        });
        server.setExecutor(pool);
        server.createContext("/", service::handle);
        server.start();
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            server.stop(0);
            pool.shutdownNow();
        }));
        stopWithParent();
        if (faults.collectGarbage) {
            // Readiness waits until main has returned and the collector has run.
            Thread main = Thread.currentThread();
            Thread collector = new Thread(() -> {
                try {
                    main.join();
                    for (int i = 0; i < 5; i++) {
                        System.gc();
                        Thread.sleep(100);
                    }
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
                if (!faults.neverReady) service.ready.set(true);
            }, "evidence-collect");
            collector.start();
            return;
        }
        if (!faults.neverReady) {
            if (faults.readyDelayMs > 0) Thread.sleep(faults.readyDelayMs);
            service.ready.set(true);
        }
    }

    /**
     * The application that started the service stops it when it leaves; one that is killed
     * cannot, so the service ends when the process that started it is gone.
     */
    private static void stopWithParent() {
        Optional<ProcessHandle> parent = ProcessHandle.current().parent();
        if (parent.isEmpty() || parent.get().pid() == 1) return;
        parent.get().onExit().thenRun(() -> {
            System.err.println("evidence service: the process that started it has ended");
            System.exit(0);
        });
    }

    private static void fail(String message) {
        System.err.println("evidence service: " + message);
        System.exit(2);
    }

    // ---- HTTP plumbing ----

    void handle(HttpExchange ex) throws IOException {
        try (ex) {
            try {
                route(ex);
            } catch (Problem p) {
                sendJson(ex, p.status, problem(p.code));
            } catch (Json.ParseException e) {
                sendJson(ex, 400, problem("INVALID_REQUEST"));
            } catch (RuntimeException e) {
                sendJson(ex, 500, problem("EVIDENCE_STORAGE_ERROR"));
            }
        } catch (IOException e) {
            // the client went away; nothing to answer
        }
    }

    static Map<String, Object> problem(String code) {
        Map<String, Object> m = Json.object();
        m.put("code", code);
        return m;
    }

    static void sendJson(HttpExchange ex, int status, Object body) throws IOException {
        send(ex, status, "application/json", Json.write(body).getBytes(StandardCharsets.UTF_8));
    }

    static void send(HttpExchange ex, int status, String type, byte[] bytes) throws IOException {
        if (status == 204) {
            ex.sendResponseHeaders(204, -1);
            return;
        }
        ex.getResponseHeaders().set("Content-Type", type);
        ex.sendResponseHeaders(status, bytes.length == 0 ? -1 : bytes.length);
        if (bytes.length > 0) {
            try (OutputStream out = ex.getResponseBody()) {
                out.write(bytes);
            }
        }
    }

    static byte[] readBody(HttpExchange ex, int limit) throws IOException, Problem {
        InputStream in = ex.getRequestBody();
        byte[] buf = new byte[Math.min(limit + 1, 1 << 16)];
        java.io.ByteArrayOutputStream out = new java.io.ByteArrayOutputStream();
        int n;
        while ((n = in.read(buf)) > 0) {
            out.write(buf, 0, n);
            if (out.size() > limit) throw new Problem(413, "REVIEW_TOO_LARGE");
        }
        return out.toByteArray();
    }

    static Object readJson(HttpExchange ex, int limit) throws IOException, Problem, Json.ParseException {
        byte[] body = readBody(ex, limit);
        java.nio.charset.CharsetDecoder dec = StandardCharsets.UTF_8.newDecoder();
        try {
            return Json.parse(dec.decode(java.nio.ByteBuffer.wrap(body)).toString());
        } catch (java.nio.charset.CharacterCodingException e) {
            throw new Problem(400, "INVALID_REQUEST");
        }
    }

    static Map<String, String> query(HttpExchange ex) {
        Map<String, String> out = new HashMap<>();
        String raw = ex.getRequestURI().getRawQuery();
        if (raw == null) return out;
        for (String pair : raw.split("&")) {
            int at = pair.indexOf('=');
            String k = at < 0 ? pair : pair.substring(0, at);
            String v = at < 0 ? "" : pair.substring(at + 1);
            try {
                out.put(URLDecoder.decode(k, StandardCharsets.UTF_8), URLDecoder.decode(v, StandardCharsets.UTF_8));
            } catch (IllegalArgumentException e) {
                // a malformed escape leaves the pair out
            }
        }
        return out;
    }

    String proof(String challenge) {
        try {
            Mac mac = Mac.getInstance("HmacSHA256");
            mac.init(new SecretKeySpec(key, "HmacSHA256"));
            byte[] p = mac.doFinal((port + ":" + challenge).getBytes(StandardCharsets.UTF_8));
            if (faults.badProof) p[0] ^= 1;
            return HexFormat.of().formatHex(p);
        } catch (Exception e) {
            throw new IllegalStateException(e);
        }
    }

    void guard(HttpExchange ex) throws Problem {
        String host = ex.getRequestHeaders().getFirst("Host");
        String origin = ex.getRequestHeaders().getFirst("Origin");
        if (!("127.0.0.1:" + port).equals(host) || !BuildConfig.ASSET_ORIGIN.equals(origin))
            throw new Problem(403, "FORBIDDEN");
        String auth = ex.getRequestHeaders().getFirst("Authorization");
        byte[] expected = ("Bearer " + token).getBytes(StandardCharsets.UTF_8);
        byte[] given = auth == null ? new byte[0] : auth.getBytes(StandardCharsets.UTF_8);
        if (!MessageDigest.isEqual(expected, given)) throw new Problem(401, "UNAUTHORIZED");
    }

    void route(HttpExchange ex) throws IOException, Problem, Json.ParseException {
        String method = ex.getRequestMethod();
        String path = ex.getRequestURI().getRawPath();
        if (path.equals("/v1/runtime/status")) {
            String challenge = ex.getRequestHeaders().getFirst("X-Fennelwick-Challenge");
            ex.getResponseHeaders().set("X-Fennelwick-Proof", proof(challenge == null ? "" : challenge));
            Map<String, Object> body = Json.object();
            body.put("status", ready.get() ? "READY" : "STARTING");
            sendJson(ex, ready.get() ? 200 : 503, body);
            return;
        }
        guard(ex);
        if (!ready.get()) throw new Problem(503, "REVIEW_RUNTIME_UNAVAILABLE");
        Integer forcedStatus = faults.routeStatus.get(path);
        if (forcedStatus != null) {
            readBody(ex, 256 << 20);
            sendJson(ex, forcedStatus, problem("FAULT_INJECTED"));
            return;
        }
        Integer forcedSize = faults.routeSize.get(path);
        if (forcedSize != null) {
            readBody(ex, 256 << 20);
            byte[] body = new byte[Math.max(2, forcedSize)];
            java.util.Arrays.fill(body, (byte) 'x');
            body[0] = '"';
            body[body.length - 1] = '"';
            send(ex, 200, "application/json", body);
            return;
        }
        String[] parts = path.split("/", -1);
        Reviews reviews = new Reviews(this);
        if (path.startsWith("/v1/evidence/snapshots/") && parts.length == 5 && method.equals("POST")) {
            reviews.upload(ex, parts[4]);
        } else if (path.equals("/v1/review-model/config") && method.equals("GET")) {
            sendJson(ex, 200, configAnswer(loadConfig()));
        } else if (path.equals("/v1/review-model/config") && method.equals("PUT")) {
            sendJson(ex, 200, configAnswer(saveConfig(Json.obj(readJson(ex, 65536)))));
        } else if (path.equals("/v1/review-model/test") && method.equals("POST")) {
            testConnection(ex, Json.obj(readJson(ex, 65536)));
        } else if (path.equals("/api/reviews/preview") && method.equals("POST")) {
            reviews.preview(ex);
        } else if (path.equals("/api/reviews/material") && method.equals("GET")) {
            reviews.material(ex);
        } else if (path.equals("/api/reviews/stream") && method.equals("POST")) {
            reviews.stream(ex);
        } else if (path.equals("/api/reviews/background") && method.equals("GET")) {
            reviews.background(ex);
        } else if (path.equals("/api/reviews") && method.equals("GET")) {
            reviews.history(ex);
        } else if (parts.length == 4 && path.startsWith("/api/reviews/") && method.equals("GET")) {
            reviews.detail(ex, parts[3]);
        } else if (parts.length == 5 && path.startsWith("/api/reviews/") && parts[4].equals("progress")
                && method.equals("GET")) {
            reviews.progress(ex, parts[3]);
        } else if (parts.length == 5 && path.startsWith("/api/reviews/") && parts[4].equals("cancel")
                && method.equals("POST")) {
            reviews.cancel(ex, parts[3]);
        } else if (path.equals("/api/benchmarks") && method.equals("POST")) {
            reviews.saveBenchmark(ex);
        } else if (path.equals("/api/benchmarks") && method.equals("GET")) {
            reviews.benchmarks(ex);
        } else if (parts.length == 5 && path.startsWith("/api/benchmarks/") && parts[4].equals("review")
                && (method.equals("GET") || method.equals("PUT"))) {
            reviews.benchmarkReview(ex, parts[3], method.equals("PUT"));
        } else if (knownPath(path)) {
            throw new Problem(405, "INVALID_REQUEST");
        } else {
            throw new Problem(404, "NOT_FOUND");
        }
    }

    private static boolean knownPath(String path) {
        return path.startsWith("/api/") || path.startsWith("/v1/");
    }

    // ---- Review model configuration ----
    // model.json holds the address, model, version and the origin the key was saved for;
    // model.key holds the key alone. Neither is ever logged or answered.

    Map<String, Object> loadConfig() throws IOException {
        synchronized (configLock) {
            Optional<String> text = Store.read(store.resolve("model.json"));
            if (text.isEmpty()) {
                Map<String, Object> empty = Json.object();
                empty.put("baseUrl", "");
                empty.put("modelId", "");
                empty.put("version", 0L);
                return empty;
            }
            try {
                return Json.obj(Json.parse(text.get()));
            } catch (Json.ParseException e) {
                throw new IOException("damaged model configuration");
            }
        }
    }

    Optional<String> storedKey() throws IOException {
        return Store.read(store.resolve("model.key"));
    }

    Map<String, Object> configAnswer(Map<String, Object> config) throws IOException {
        Map<String, Object> out = Json.object();
        out.put("baseUrl", config.get("baseUrl"));
        out.put("modelId", config.get("modelId"));
        out.put("hasKey", storedKey().isPresent());
        if (!faults.configWithoutVersion) out.put("version", config.get("version"));
        return out;
    }

    record Resolved(String baseUrl, String modelId, String origin, String apiKey) {}

    /** The draft with its key as the action decides, refused as the service must refuse it. */
    Resolved resolve(Map<String, Object> draft) throws Problem, IOException {
        for (String k : draft.keySet()) {
            if (!Set.of("baseUrl", "modelId", "keyAction", "apiKey").contains(k))
                throw new Problem(400, "REVIEW_MODEL_INVALID_CONFIG");
        }
        String baseUrl, modelId, action, apiKey;
        try {
            baseUrl = Json.str(draft, "baseUrl").strip();
            modelId = Json.str(draft, "modelId").strip();
            action = Json.str(draft, "keyAction");
            apiKey = Json.optStr(draft, "apiKey");
        } catch (Json.ParseException e) {
            throw new Problem(400, "REVIEW_MODEL_INVALID_CONFIG");
        }
        if (baseUrl.isEmpty() && modelId.isEmpty()) {
            if (apiKey != null || action.equals("replace")) throw new Problem(400, "REVIEW_MODEL_INVALID_CONFIG");
            return new Resolved("", "", "", null);
        }
        if (baseUrl.isEmpty() || modelId.isEmpty() || modelId.length() > 256 || baseUrl.length() > 2048)
            throw new Problem(400, "REVIEW_MODEL_INVALID_CONFIG");
        String origin;
        try {
            origin = ModelClient.origin(baseUrl);
        } catch (ModelClient.ModelException e) {
            throw new Problem(400, e.code);
        }
        switch (action) {
            case "replace":
                if (apiKey == null || apiKey.isBlank() || apiKey.length() > 4096
                        || apiKey.chars().anyMatch(c -> c < 0x21 || c > 0x7e))
                    throw new Problem(400, "REVIEW_MODEL_INVALID_CONFIG");
                return new Resolved(baseUrl, modelId, origin, apiKey);
            case "clear":
                if (apiKey != null) throw new Problem(400, "REVIEW_MODEL_INVALID_CONFIG");
                return new Resolved(baseUrl, modelId, origin, null);
            case "keep": {
                if (apiKey != null) throw new Problem(400, "REVIEW_MODEL_INVALID_CONFIG");
                Optional<String> key = storedKey();
                if (key.isEmpty()) return new Resolved(baseUrl, modelId, origin, null);
                // A stored key goes only to the origin it was saved for.
                Object keyOrigin = loadConfig().get("keyOrigin");
                if (!origin.equals(keyOrigin)) throw new Problem(409, "REVIEW_MODEL_KEY_CONFIRMATION_REQUIRED");
                return new Resolved(baseUrl, modelId, origin, key.get());
            }
            default:
                throw new Problem(400, "REVIEW_MODEL_INVALID_CONFIG");
        }
    }

    Map<String, Object> saveConfig(Map<String, Object> draft) throws Problem, IOException {
        synchronized (configLock) {
            Resolved r = resolve(draft);
            long version = (Long) loadConfig().getOrDefault("version", 0L) + 1;
            try {
                if (r.apiKey() == null) Files.deleteIfExists(store.resolve("model.key"));
                else Store.writeAtomically(store.resolve("model.key"), r.apiKey());
                Map<String, Object> config = Json.object();
                config.put("baseUrl", r.baseUrl());
                config.put("modelId", r.modelId());
                config.put("version", version);
                config.put("keyOrigin", r.apiKey() == null ? Json.NULL : r.origin());
                Store.writeAtomically(store.resolve("model.json"), Json.write(config));
                return config;
            } catch (IOException e) {
                throw new Problem(500, "REVIEW_MODEL_STORAGE_ERROR");
            }
        }
    }

    void testConnection(HttpExchange ex, Map<String, Object> draft) throws Problem, IOException {
        Resolved r = resolve(draft);
        if (r.baseUrl().isEmpty()) throw new Problem(400, "REVIEW_MODEL_NOT_CONFIGURED");
        try {
            client.complete(r.baseUrl(), r.modelId(), r.apiKey(), "You are a connection test.", "Reply with OK.");
        } catch (ModelClient.ModelException e) {
            throw new Problem(502, e.code);
        }
        Map<String, Object> ok = Json.object();
        ok.put("ok", !faults.testNotOk);
        sendJson(ex, 200, ok);
    }

    /** The configured model, or null for the built-in assessor. */
    Resolved activeModel() throws IOException {
        Map<String, Object> c = loadConfig();
        String base = (String) c.get("baseUrl");
        if (base == null || base.isEmpty()) return null;
        Optional<String> key = storedKey();
        String origin;
        try {
            origin = ModelClient.origin(base);
        } catch (ModelClient.ModelException e) {
            return new Resolved(base, (String) c.get("modelId"), "", null);
        }
        String apiKey = key.isPresent() && origin.equals(c.get("keyOrigin")) ? key.get() : null;
        return new Resolved(base, (String) c.get("modelId"), origin, apiKey);
    }

    long modelVersion() throws IOException {
        return (Long) loadConfig().getOrDefault("version", 0L);
    }

    static String sha256Hex(byte[] bytes) {
        try {
            return HexFormat.of().formatHex(MessageDigest.getInstance("SHA-256").digest(bytes));
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException(e);
        }
    }

    static String now() {
        return Instant.now().toString();
    }

    static String uuid(String text) throws Problem {
        if (text == null || !text.matches("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}"))
            throw new Problem(400, "INVALID_REQUEST");
        return text.toLowerCase(Locale.ROOT);
    }
}
