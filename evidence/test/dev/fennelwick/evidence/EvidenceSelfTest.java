package dev.fennelwick.evidence;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;

/** Checks of the JSON reader and the built-in assessor; exits non-zero on the first failure. */
public final class EvidenceSelfTest {
    private static int failures = 0;

    private static void check(boolean ok, String what) {
        if (!ok) {
            failures++;
            System.err.println("FAILED: " + what);
        }
    }

    private static boolean refused(String text) {
        try {
            Json.parse(text);
            return false;
        } catch (Json.ParseException e) {
            return true;
        }
    }

    /** A chat-completions answer of exactly `size` bytes. */
    private static byte[] answerOf(int size) {
        String head = "{\"choices\":[{\"message\":{\"content\":\"";
        String tail = "\"}}]}";
        byte[] out = new byte[size];
        java.util.Arrays.fill(out, (byte) 'x');
        byte[] h = head.getBytes(java.nio.charset.StandardCharsets.UTF_8);
        byte[] t = tail.getBytes(java.nio.charset.StandardCharsets.UTF_8);
        System.arraycopy(h, 0, out, 0, h.length);
        System.arraycopy(t, 0, out, size - t.length, t.length);
        return out;
    }

    private static void answerBound() throws Exception {
        com.sun.net.httpserver.HttpServer server = com.sun.net.httpserver.HttpServer.create(
                new java.net.InetSocketAddress(java.net.InetAddress.getByName("127.0.0.1"), 0), 4);
        server.createContext("/", ex -> {
            ex.getRequestBody().readAllBytes();
            int size = Integer.parseInt(ex.getRequestURI().getPath().split("/")[1]);
            byte[] body = answerOf(size);
            ex.getResponseHeaders().set("Content-Type", "application/json");
            // Sent without a length: the bound must hold while the body streams.
            ex.sendResponseHeaders(200, 0);
            try (java.io.OutputStream out = ex.getResponseBody()) {
                for (int at = 0; at < body.length; at += 65536)
                    out.write(body, at, Math.min(65536, body.length - at));
            } catch (java.io.IOException e) {
                // the client stopped reading
            }
        });
        server.start();
        try {
            String base = "http://127.0.0.1:" + server.getAddress().getPort() + "/";
            ModelClient client = new ModelClient(java.time.Duration.ofSeconds(60));
            String content = client.complete(base + ModelClient.MAX_ANSWER + "/v1", "m", null, "s", "u");
            check(content.length() == ModelClient.MAX_ANSWER - 40, "an answer of exactly the bound is read");
            try {
                client.complete(base + (ModelClient.MAX_ANSWER + 1) + "/v1", "m", null, "s", "u");
                check(false, "an answer over the bound is refused");
            } catch (ModelClient.ModelException e) {
                check(e.code.equals("REVIEW_MODEL_INVALID_RESPONSE"), "over the bound: " + e.code);
            }
        } finally {
            server.stop(0);
        }
    }

    public static void main(String[] args) throws Exception {
        // Reader: values, order, numbers.
        Map<String, Object> doc = Json.obj(Json.parse(" {\"b\":[1,-2,3.5,true,null],\"a\":\"x\\u00e9\\n\"} "));
        check(Json.write(doc).equals("{\"b\":[1,-2,3.5,true,null],\"a\":\"xé\\n\"}"), "round trip keeps order");
        check(Json.parse("18446744073709551616") instanceof java.math.BigInteger, "beyond 64 bits stays exact");
        check(Json.parse("\"\\ud83d\\ude00\"").equals("\uD83D\uDE00"), "surrogate pair escape");
        check(Json.write("\u2028\uD800").equals("\"\\u2028\\ud800\""), "line separator and lone surrogate escaped");

        // Reader: everything a hostile body may try is refused, none of it crashes.
        String[] bad = {"", "{", "{\"a\":1,\"a\":2}", "[1,]", "01", "1.", "1e", "-", "\"\\x\"", "\"a\nb\"",
                "{\"a\" 1}", "[1] [2]", "tru", "nul", "{\"a\":1}x", "\"\\u12\"", "[" + "[".repeat(100) + "]".repeat(101)};
        for (String b : bad) check(refused(b), "refuses " + (b.length() > 20 ? b.substring(0, 20) : b));
        String deep = "[".repeat(100_000);
        check(refused(deep), "deep nesting refused without a stack overflow");
        check(!refused("[".repeat(Json.MAX_DEPTH) + "]".repeat(Json.MAX_DEPTH)), "nesting up to the limit accepted");

        // Counts: only non-negative integers.
        Map<String, Object> nums = Json.obj(Json.parse("{\"n\":3,\"neg\":-1,\"f\":1.0}"));
        check(Json.count(nums, "n") == 3, "count read");
        for (String k : List.of("neg", "f", "missing")) {
            try {
                Json.count(nums, k);
                check(false, "count refuses " + k);
            } catch (Json.ParseException e) {
                // expected
            }
        }

        // Assessor: deterministic, names its evidence.
        List<Assessor.Ref> refs = new ArrayList<>();
        refs.add(new Assessor.Ref("M1.B1", "selected · user · text", "please fix", 0, 0));
        refs.add(new Assessor.Ref("M2.B1", "selected · assistant · tool_use · 配对 T0011223344556677", "{}", 1, 0));
        refs.add(new Assessor.Ref("M3.B1", "selected · user · tool_result · error · 配对 T0011223344556677", "boom", 2, 0));
        refs.add(new Assessor.Ref("M4.B1", "context · assistant · tool_use · 配对 Taaaaaaaaaaaaaaaa", "{}", 3, 0));
        java.util.Set<String> whole = Assessor.wholePairs(List.of(refs));
        List<Map<String, Object>> first = Assessor.assess(refs, whole);
        check(Json.write(first).equals(Json.write(Assessor.assess(refs, whole))), "same material, same assessments");
        check(first.size() == 3, "three dimensions");
        Map<String, Object> errors = first.get(0);
        check(errors.get("dimension").equals("errors") && errors.get("rating").equals("concern")
                && errors.get("evidenceIds").equals(List.of("M3.B1"))
                && errors.get("comment").equals("1 tool result in this segment reports an error."),
                "error result flagged: " + Json.write(errors));
        Map<String, Object> pairing = first.get(1);
        check(pairing.get("rating").equals("concern") && pairing.get("evidenceIds").equals(List.of("M4.B1"))
                && pairing.get("comment").equals("1 tool call or result has no counterpart in the session."),
                "unpaired tool call flagged: " + Json.write(pairing));
        Map<String, Object> coverage = first.get(2);
        check(coverage.get("rating").equals("pass") && ((List<?>) coverage.get("evidenceIds")).size() == 3
                && coverage.get("comment").equals("Reviewed 4 references, 18 bytes, 3 of them selected."),
                "coverage names the selected references: " + Json.write(coverage));
        List<Assessor.Ref> lone = List.of(new Assessor.Ref("M1.B1", "context · user · text", "hi", 0, 0));
        List<Map<String, Object>> quiet = Assessor.assess(lone, Assessor.wholePairs(List.of(lone)));
        check(quiet.get(0).get("rating").equals("pass") && quiet.get(1).get("rating").equals("unknown")
                && quiet.get(2).get("rating").equals("unknown")
                && quiet.get(2).get("comment").equals("Reviewed 1 reference, 2 bytes, 0 of them selected."),
                "nothing selected, nothing flagged");

        // Pairing counts the whole capture: a run cut between two segments, and a call that comes
        // back as earlier context, are whole pairs; a call without a result anywhere is broken
        // once, however many slices it was cut into.
        String tagA = " · 配对 T000000000000000a";
        String tagB = " · 配对 T000000000000000b";
        String tagC = " · 配对 T000000000000000c";
        List<Assessor.Ref> one = List.of(
                new Assessor.Ref("M1.B1", "selected · assistant · tool_use" + tagA, "{}", 0, 0),
                new Assessor.Ref("M2.B1", "selected · user · tool_result" + tagA, "ok", 1, 0),
                new Assessor.Ref("M3.B1", "selected · assistant · tool_use" + tagB, "{}", 2, 0));
        List<Assessor.Ref> two = List.of(
                new Assessor.Ref("P2.M1.B1", "context · 前段 · selected · assistant · tool_use" + tagA, "{}", 0, 0),
                new Assessor.Ref("M4.B1", "selected · user · tool_result" + tagB, "ok", 3, 0),
                new Assessor.Ref("M5.B1@0-2", "selected · assistant · tool_use" + tagC, "{\"", 4, 0),
                new Assessor.Ref("M5.B1@2-4", "selected · assistant · tool_use" + tagC, "a}", 4, 0));
        java.util.Set<String> pairs = Assessor.wholePairs(List.of(one, two));
        Map<String, Object> split = Assessor.assess(one, pairs).get(1);
        check(split.get("rating").equals("pass") && split.get("comment").equals(
                "Every tool call in this segment has its result."), "a pair cut between segments: " + Json.write(split));
        Map<String, Object> later = Assessor.assess(two, pairs).get(1);
        check(later.get("rating").equals("concern") && later.get("evidenceIds").equals(List.of("M5.B1@0-2"))
                && later.get("comment").equals("1 tool call or result has no counterpart in the session."),
                "only the call without a result: " + Json.write(later));
        check(Assessor.assess(one, Assessor.wholePairs(List.of(one))).get(1).get("rating").equals("concern"),
                "a result outside the capture leaves the call broken");

        // Model output: only the material's ids survive; other shapes are invalid output.
        List<Map<String, Object>> parsed = Reviews.parseAssessments(
                "```json\n{\"assessments\":[{\"dimension\":\"d\",\"rating\":\"pass\",\"comment\":\"c\","
                        + "\"evidenceIds\":[\"M1.B1\",\"M9.B9\"]}]}\n```", refs);
        check(parsed.size() == 1 && parsed.get(0).get("evidenceIds").equals(List.of("M1.B1")), "model ids filtered");
        try {
            Reviews.parseAssessments("I think it is fine", refs);
            check(false, "prose refused");
        } catch (ModelClient.ModelException e) {
            check(e.code.equals("REVIEW_INVALID_OUTPUT"), "prose is invalid output");
        }

        // Provider addresses: https anywhere, http only to a loopback literal.
        check(ModelClient.origin("https://api.example.com/v1").equals("https://api.example.com:443"), "https origin");
        check(ModelClient.origin("http://127.0.0.1:9/v1").equals("http://127.0.0.1:9"), "loopback http");
        for (String u : List.of("http://api.example.com/v1", "ftp://x/", "https://user:pw@x/", "not a url",
                "http://127.0.0.1.example.com/")) {
            try {
                ModelClient.origin(u);
                check(false, "refuses " + u);
            } catch (ModelClient.ModelException e) {
                check(e.code.equals("REVIEW_MODEL_INVALID_CONFIG"), "invalid config code for " + u);
            }
        }
        check(ModelClient.statusCode(400, "{\"error\":{\"code\":\"context_length_exceeded\"}}")
                .equals("REVIEW_WINDOW_EXCEEDED"), "context overflow");
        check(ModelClient.statusCode(429, "{}").equals("REVIEW_MODEL_RATE_LIMITED"), "rate limit");

        // A provider's answer is read up to the bound and no further.
        answerBound();

        if (failures > 0) {
            System.err.println(failures + " check(s) failed");
            System.exit(1);
        }
        System.out.println("evidence self-test passed");
    }
}
