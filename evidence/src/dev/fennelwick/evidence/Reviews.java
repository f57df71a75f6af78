package dev.fennelwick.evidence;

import com.sun.net.httpserver.HttpExchange;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.Set;
import java.util.UUID;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

/** Captures, reviews and benchmarks: the routes of the review screens. */
final class Reviews {
    private final Service s;

    Reviews(Service s) {
        this.s = s;
    }

    private static boolean isDigest(String text) {
        return text != null && text.matches("[0-9a-f]{64}");
    }

    // ---- Captures ----

    void upload(HttpExchange ex, String id) throws IOException, Service.Problem {
        byte[] body = Service.readBody(ex, 64 << 20);
        if (!isDigest(id) || !Service.sha256Hex(body).equals(id)) throw new Service.Problem(400, "INVALID_CAPTURE");
        Map<String, Object> manifest;
        try {
            manifest = Json.obj(Json.parse(new String(body, StandardCharsets.UTF_8)));
        } catch (Json.ParseException e) {
            throw new Service.Problem(400, "INVALID_CAPTURE");
        }
        long tokens = checkManifest(manifest);
        try {
            Store.writeAtomically(s.store.resolve("captures").resolve(id + ".json"), body);
        } catch (IOException e) {
            throw new Service.Problem(500, "EVIDENCE_STORAGE_ERROR");
        }
        Map<String, Object> receipt = Json.object();
        receipt.put("captureId", s.faults.uppercaseReceipt ? id.toUpperCase() : id);
        receipt.put("tokenCount", tokens);
        receipt.put("missingLocations", missingLocations(manifest));
        Service.sendJson(ex, 200, receipt);
    }

    /** Checks the manifest's shape and answers its token count. */
    static long checkManifest(Map<String, Object> m) throws Service.Problem {
        try {
            long schema = Json.count(m, "schemaVersion");
            if (schema != 2 && schema != 3) throw new Service.Problem(400, "INVALID_CAPTURE");
            String agent = Json.str(m, "agent");
            if (!agent.equals("claude") && !agent.equals("codex")) throw new Service.Problem(400, "INVALID_CAPTURE");
            Json.str(m, "sessionPath");
            if (schema == 3) Json.obj(m.get("executionSnapshot"));
            List<Object> segments = Json.list(m.get("segments"));
            if (segments.isEmpty()) throw new Service.Problem(400, "REVIEW_INVALID_PLAN");
            Set<String> ids = new HashSet<>();
            long tokens = 0;
            for (Object seg : segments) {
                List<Object> refs = Json.list(seg);
                if (refs.isEmpty()) throw new Service.Problem(400, "REVIEW_INVALID_PLAN");
                for (Object o : refs) {
                    Map<String, Object> r = Json.obj(o);
                    if (!ids.add(Json.str(r, "id"))) throw new Service.Problem(400, "REVIEW_INVALID_PLAN");
                    Json.str(r, "msgId");
                    Json.str(r, "label");
                    Json.count(r, "messageIndex");
                    Json.count(r, "blockIndex");
                    if (Json.count(r, "end") < Json.count(r, "start")) throw new Service.Problem(400, "REVIEW_INVALID_PLAN");
                    tokens += Json.count(r, "tokens");
                    if (!isDigest(Json.str(r, "sha256"))) throw new Service.Problem(400, "INVALID_CAPTURE");
                }
            }
            if (Json.count(m, "inputTokens") != tokens) throw new Service.Problem(400, "REVIEW_INVALID_PLAN");
            return tokens;
        } catch (Json.ParseException e) {
            throw new Service.Problem(400, "INVALID_CAPTURE");
        }
    }

    /** Indices of the snapshot's failures whose block no reference covers. */
    static List<Object> missingLocations(Map<String, Object> m) {
        List<Object> out = new ArrayList<>();
        try {
            Object snap = m.get("executionSnapshot");
            if (snap == null) return out;
            Set<String> covered = new HashSet<>();
            for (Object seg : Json.list(m.get("segments")))
                for (Object o : Json.list(seg)) {
                    Map<String, Object> r = Json.obj(o);
                    covered.add(Json.count(r, "messageIndex") + ":" + Json.count(r, "blockIndex"));
                }
            List<Object> failures = Json.list(Json.obj(snap).get("failures"));
            for (int i = 0; i < failures.size(); i++) {
                Map<String, Object> f = Json.obj(failures.get(i));
                if (!covered.contains(Json.count(f, "messageIndex") + ":" + Json.count(f, "blockIndex")))
                    out.add((long) i);
            }
        } catch (Json.ParseException e) {
            return out;
        }
        return out;
    }

    Map<String, Object> capture(String id) throws IOException, Service.Problem {
        if (!isDigest(id)) throw new Service.Problem(400, "INVALID_REQUEST");
        Optional<String> text = Store.read(s.store.resolve("captures").resolve(id + ".json"));
        if (text.isEmpty()) throw new Service.Problem(404, "REVIEW_CAPTURE_NOT_FOUND");
        try {
            return Json.obj(Json.parse(text.get()));
        } catch (Json.ParseException e) {
            throw new Service.Problem(500, "EVIDENCE_STORAGE_ERROR");
        }
    }

    private static List<Object> segments(Map<String, Object> capture) {
        try {
            return Json.list(capture.get("segments"));
        } catch (Json.ParseException e) {
            return List.of();
        }
    }

    private static Map<String, Object> material(Map<String, Object> capture, List<Object> segments) {
        Map<String, Object> out = Json.object();
        out.put("agent", capture.get("agent"));
        out.put("sessionPath", capture.get("sessionPath"));
        out.put("segments", segments);
        return out;
    }

    void preview(HttpExchange ex) throws IOException, Service.Problem, Json.ParseException {
        Map<String, Object> req = Json.obj(Service.readJson(ex, 65536));
        String id = Json.str(req, "captureId");
        Map<String, Object> c = capture(id);
        Map<String, Object> out = Json.object();
        out.put("captureId", id);
        out.put("segmentCount", (long) segments(c).size());
        out.put("inputTokens", c.get("inputTokens"));
        out.put("modelVersion", s.modelVersion());
        out.put("promptVersion", Service.PROMPT_VERSION);
        out.put("questionPromptVersion", Service.QUESTION_PROMPT_VERSION);
        out.put("segmentDetails", c.getOrDefault("segmentDetails", new ArrayList<>()));
        Service.sendJson(ex, 200, out);
    }

    void material(HttpExchange ex) throws IOException, Service.Problem {
        Map<String, String> q = Service.query(ex);
        Map<String, Object> c = capture(q.get("captureId"));
        String requestId = Service.uuid(q.get("requestId"));
        boolean resume = "true".equals(q.get("resume"));
        if (s.running.containsKey(requestId)) throw new Service.Problem(409, "REVIEW_IN_PROGRESS");
        Optional<Map<String, Object>> done = stored(requestId);
        if (done.isPresent()) {
            if (!resume) throw new Service.Problem(409, "REVIEW_REQUEST_CONFLICT");
            Service.sendJson(ex, 201, done.get());
            return;
        }
        Service.sendJson(ex, 200, material(c, segments(c)));
    }

    void background(HttpExchange ex) throws IOException, Service.Problem {
        Map<String, String> q = Service.query(ex);
        Map<String, Object> c = capture(q.get("captureId"));
        List<Object> segs = segments(c);
        long n;
        try {
            n = Long.parseLong(q.getOrDefault("segment", ""));
        } catch (NumberFormatException e) {
            throw new Service.Problem(400, "INVALID_REQUEST");
        }
        if (n < 1 || n > segs.size()) throw new Service.Problem(400, "INVALID_REQUEST");
        Service.sendJson(ex, 200, material(c, List.of(segs.get((int) n - 1))));
    }

    // ---- The review stream ----

    void stream(HttpExchange ex) throws IOException, Service.Problem, Json.ParseException {
        Map<String, Object> sub = Json.obj(Service.readJson(ex, 200 << 20));
        String captureId = Json.str(sub, "captureId");
        long modelVersion = Json.count(sub, "modelVersion");
        String promptVersion = Json.str(sub, "promptVersion");
        String requestId = Service.uuid(Json.str(sub, "requestId"));
        Json.bool(sub, "resume");
        String question = Json.optStr(sub, "question");
        Map<String, Object> texts = Json.obj(sub.get("texts"));
        Map<String, Object> c = capture(captureId);
        // The preview names two prompts: the one of a review with a question of the user,
        // and the one of a review without.
        boolean asked = question != null && !question.isBlank();
        if (!promptVersion.equals(asked ? Service.QUESTION_PROMPT_VERSION : Service.PROMPT_VERSION))
            throw new Service.Problem(400, "REVIEW_INVALID_PLAN");
        if (modelVersion != s.modelVersion()) throw new Service.Problem(409, "REVIEW_PREVIEW_STALE");

        // Every referenced text must be exactly what was captured, and nothing more.
        List<List<Assessor.Ref>> segs = new ArrayList<>();
        List<List<Object>> evidence = new ArrayList<>();
        int refCount = 0;
        for (Object seg : segments(c)) {
            List<Assessor.Ref> refs = new ArrayList<>();
            List<Object> ev = new ArrayList<>();
            for (Object o : Json.list(seg)) {
                Map<String, Object> r = Json.obj(o);
                String id = Json.str(r, "id");
                Object text = texts.get(id);
                if (!(text instanceof String)) throw new Service.Problem(409, "REVIEW_MATERIAL_MISMATCH");
                byte[] bytes = ((String) text).getBytes(StandardCharsets.UTF_8);
                if (bytes.length != Json.count(r, "end") - Json.count(r, "start")
                        || !Service.sha256Hex(bytes).equals(Json.str(r, "sha256")))
                    throw new Service.Problem(409, "REVIEW_MATERIAL_MISMATCH");
                refs.add(new Assessor.Ref(id, Json.str(r, "label"), (String) text, Json.count(r, "messageIndex"),
                        Json.count(r, "blockIndex")));
                ev.add(progressReference(r));
                refCount++;
            }
            segs.add(refs);
            evidence.add(ev);
        }
        if (refCount != texts.size()) throw new Service.Problem(409, "REVIEW_MATERIAL_MISMATCH");
        Set<String> wholePairs = Assessor.wholePairs(segs);

        Service.Progress progress = new Service.Progress();
        progress.total = segs.size();
        if (s.running.putIfAbsent(requestId, progress) != null) throw new Service.Problem(409, "REVIEW_IN_PROGRESS");
        s.forgetFinished(requestId);  // a resumed review starts afresh
        try {
            Service.Resolved model = s.activeModel();
            String fault = s.faults.streamFault;
            ex.getResponseHeaders().set("Content-Type",
                    "type".equals(fault) ? "application/json" : "application/x-ndjson; charset=utf-8");
            ex.sendResponseHeaders(200, 0);
            try (OutputStream out = ex.getResponseBody()) {
                try {
                    if ("blank".equals(fault)) line(out, "");
                    if ("error".equals(fault)) {
                        line(out, Json.write(Map.of("error", "REVIEW_MODEL_SERVICE_ERROR")));
                        progress.state = "FAILED";
                        progress.failureCode = "REVIEW_MODEL_SERVICE_ERROR";
                        return;
                    }
                    List<Object> done = new ArrayList<>();
                    for (int i = 0; i < segs.size(); i++) {
                        if (progress.cancel.get()) {
                            fail(out, progress, "REVIEW_CANCELLED");
                            return;
                        }
                        List<Map<String, Object>> assessments;
                        try {
                            assessments = assess(out, progress, model, segs.get(i), wholePairs, question);
                        } catch (ModelClient.ModelException e) {
                            fail(out, progress, e.code);
                            return;
                        }
                        Map<String, Object> seg = Json.object();
                        seg.put("number", (long) i + 1);
                        List<Object> refs = evidence.get(i);
                        seg.put("firstMessage", refs.isEmpty() ? 0L : ((Map<?, ?>) refs.get(0)).get("messageIndex"));
                        seg.put("lastMessage", refs.isEmpty() ? 0L : ((Map<?, ?>) refs.get(refs.size() - 1)).get("messageIndex"));
                        seg.put("assessments", new ArrayList<Object>(assessments));
                        done.add(seg);
                        progress.completed = i + 1;
                        progress.segmentDetails = new ArrayList<>(done);
                        line(out, extractionLine(i + 1, segs.size(), done, refs));
                        for (Map<String, Object> a : assessments) line(out, fit(a));
                        if ("stall".equals(fault)) {
                            while (!progress.cancel.get()) Thread.sleep(100);
                        }
                    }
                    if (progress.cancel.get()) {
                        // Cancelled while its last segment was assessed: nothing is stored.
                        fail(out, progress, "REVIEW_CANCELLED");
                        return;
                    }
                    Map<String, Object> review = Json.object();
                    review.put("id", requestId);
                    review.put("requestId", requestId);
                    review.put("captureId", captureId);
                    review.put("agent", c.get("agent"));
                    review.put("sessionPath", c.get("sessionPath"));
                    review.put("promptVersion", promptVersion);
                    review.put("modelVersion", modelVersion);
                    if (question != null) review.put("question", question);
                    review.put("assessor", model == null ? "builtin" : model.modelId());
                    review.put("createdAt", Service.now());
                    review.put("state", "COMPLETE");
                    review.put("segmentDetails", done);
                    Store.writeAtomically(s.store.resolve("reviews").resolve(requestId + ".json"), Json.write(review));
                    progress.state = "COMPLETE";
                    line(out, Json.write(Map.of("completed", requestId)));
                    if ("trailing".equals(fault)) out.write('\n');
                } finally {
                    // Settled before the stream ends: a client that has read the last line
                    // finds the review no longer running (a second cancel is refused).
                    settle(requestId, progress);
                }
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        } finally {
            settle(requestId, progress);
        }
    }

    // A review that did not complete keeps its state for the progress route; one whose
    // stream broke off (the application gone) counts as interrupted. Only the first call
    // for a review acts.
    private void settle(String requestId, Service.Progress progress) {
        if (s.running.get(requestId) != progress) return;
        if (!progress.state.equals("COMPLETE")) {
            if (progress.state.equals("PENDING")) {
                progress.state = "FAILED";
                progress.failureCode = "REVIEW_INTERRUPTED";
            }
            s.keepFinished(requestId, progress);
        }
        s.running.remove(requestId, progress);
    }

    private static Map<String, Object> progressReference(Map<String, Object> r) {
        Map<String, Object> p = Json.object();
        for (String k : List.of("id", "label", "messageIndex", "blockIndex", "msgId", "blockId", "traceLine",
                "callId", "tracePath")) {
            if (r.containsKey(k)) p.put(k, r.get(k));
        }
        return p;
    }

    /** The extraction frame, with its evidence list cut until the line fits. */
    private static String extractionLine(long completed, long total, List<Object> done, List<Object> evidence) {
        List<Object> ev = new ArrayList<>(evidence);
        for (;;) {
            Map<String, Object> e = Json.object();
            e.put("completed", completed);
            e.put("total", total);
            e.put("segments", done);
            if (!ev.isEmpty()) e.put("evidence", ev);
            String text = Json.write(Map.of("extraction", e));
            if (text.getBytes(StandardCharsets.UTF_8).length < Service.MAX_LINE || (ev.isEmpty() && done.isEmpty()))
                return text;
            if (!ev.isEmpty()) ev = new ArrayList<>(ev.subList(0, ev.size() / 2));
            else done = new ArrayList<>();
        }
    }

    private static String fit(Map<String, Object> assessment) {
        String text = Json.write(Map.of("assessment", assessment));
        if (text.getBytes(StandardCharsets.UTF_8).length < Service.MAX_LINE) return text;
        Map<String, Object> a = Json.object();
        a.putAll(assessment);
        a.put("comment", "(comment too long to send)");
        a.put("evidenceIds", new ArrayList<>());
        return Json.write(Map.of("assessment", a));
    }

    private List<Map<String, Object>> assess(OutputStream out, Service.Progress progress, Service.Resolved model,
            List<Assessor.Ref> refs, Set<String> wholePairs, String question)
            throws ModelClient.ModelException, IOException, InterruptedException {
        if (model == null) return Assessor.assess(refs, wholePairs);
        StringBuilder material = new StringBuilder();
        for (Assessor.Ref r : refs) material.append("[").append(r.id()).append("] ").append(r.label()).append("\n")
                .append(r.text()).append("\n\n");
        if (question != null) material.append("Question: ").append(question).append("\n");
        String system = "You review an AI coding agent's work. Answer only JSON: {\"assessments\":[{\"dimension\":"
                + "string,\"rating\":\"pass\"|\"concern\"|\"unknown\",\"comment\":string,\"evidenceIds\":[string]}]}";
        CompletableFuture<String> call = CompletableFuture.supplyAsync(() -> {
            try {
                return s.client.complete(model.baseUrl(), model.modelId(), model.apiKey(), system, material.toString());
            } catch (ModelClient.ModelException e) {
                throw new java.util.concurrent.CompletionException(e);
            }
        });
        for (;;) {
            try {
                return parseAssessments(call.get(Service.HEARTBEAT_MS, TimeUnit.MILLISECONDS), refs);
            } catch (TimeoutException e) {
                // A long model call still shows life on the stream at least every 30 s.
                line(out, extractionLine(progress.completed, progress.total, progress.segmentDetails, List.of()));
            } catch (ExecutionException e) {
                if (e.getCause() instanceof ModelClient.ModelException) throw (ModelClient.ModelException) e.getCause();
                throw new ModelClient.ModelException("REVIEW_MODEL_PROVIDER_ERROR");
            }
        }
    }

    static List<Map<String, Object>> parseAssessments(String content, List<Assessor.Ref> refs)
            throws ModelClient.ModelException {
        Set<String> ids = new HashSet<>();
        for (Assessor.Ref r : refs) ids.add(r.id());
        try {
            String text = content.strip();
            if (text.startsWith("```")) text = text.replaceAll("^```[a-z]*\\s*", "").replaceAll("```\\s*$", "");
            List<Object> list = Json.list(Json.obj(Json.parse(text)).get("assessments"));
            List<Map<String, Object>> out = new ArrayList<>();
            for (Object o : list) {
                Map<String, Object> a = Json.obj(o);
                List<String> ev = new ArrayList<>();
                Object given = a.get("evidenceIds");
                if (given instanceof List)
                    for (Object e : (List<?>) given) if (e instanceof String && ids.contains(e)) ev.add((String) e);
                out.add(Assessor.assessment(Json.str(a, "dimension"), Json.str(a, "rating"), Json.str(a, "comment"), ev));
            }
            return out;
        } catch (Json.ParseException e) {
            throw new ModelClient.ModelException("REVIEW_INVALID_OUTPUT");
        }
    }

    private static void fail(OutputStream out, Service.Progress progress, String code) throws IOException {
        progress.state = code.equals("REVIEW_CANCELLED") ? "CANCELLED" : "FAILED";
        progress.failureCode = code;
        line(out, Json.write(Map.of("error", code)));
    }

    private static void line(OutputStream out, String text) throws IOException {
        out.write((text + "\n").getBytes(StandardCharsets.UTF_8));
        out.flush();
    }

    // ---- Stored reviews ----

    Optional<Map<String, Object>> stored(String requestId) throws IOException {
        Optional<String> text = Store.read(s.store.resolve("reviews").resolve(requestId + ".json"));
        if (text.isEmpty()) return Optional.empty();
        try {
            return Optional.of(Json.obj(Json.parse(text.get())));
        } catch (Json.ParseException e) {
            return Optional.empty();
        }
    }

    void detail(HttpExchange ex, String id) throws IOException, Service.Problem {
        Optional<Map<String, Object>> review = stored(Service.uuid(id));
        if (review.isEmpty()) throw new Service.Problem(404, "REVIEW_NOT_FOUND");
        Service.sendJson(ex, 200, review.get());
    }

    void progress(HttpExchange ex, String id) throws IOException, Service.Problem {
        String requestId = Service.uuid(id);
        Map<String, Object> out = Json.object();
        out.put("requestId", requestId);
        Service.Progress p = s.running.get(requestId);
        if (p == null) p = s.finished(requestId);
        if (p != null) {
            out.put("state", p.cancel.get() && p.state.equals("PENDING") ? "CANCELLING" : p.state);
            out.put("failureCode", p.failureCode == null ? Json.NULL : p.failureCode);
            out.put("segmentDetails", p.segmentDetails);
            Map<String, Object> e = Json.object();
            e.put("completed", p.completed);
            e.put("total", p.total);
            out.put("extraction", e);
        } else {
            Optional<Map<String, Object>> review = stored(requestId);
            if (review.isEmpty()) throw new Service.Problem(404, "REVIEW_NOT_FOUND");
            List<?> segs = (List<?>) review.get().get("segmentDetails");
            out.put("state", "COMPLETE");
            out.put("failureCode", Json.NULL);
            out.put("segmentDetails", segs);
            Map<String, Object> e = Json.object();
            e.put("completed", (long) segs.size());
            e.put("total", (long) segs.size());
            out.put("extraction", e);
        }
        Service.sendJson(ex, 200, out);
    }

    void cancel(HttpExchange ex, String id) throws IOException, Service.Problem {
        Service.readBody(ex, 65536);
        Service.Progress p = s.running.get(Service.uuid(id));
        if (p == null) throw new Service.Problem(404, "REVIEW_NOT_FOUND");
        p.cancel.set(true);
        Service.send(ex, 204, "application/json", new byte[0]);
    }

    void history(HttpExchange ex) throws IOException, Service.Problem {
        Map<String, String> q = Service.query(ex);
        long offset = parseCount(q.get("offset"), 0);
        long limit = parseCount(q.get("limit"), 50);
        List<Map<String, Object>> all = listDir(s.store.resolve("reviews"));
        List<Object> out = new ArrayList<>();
        for (Map<String, Object> r : all) {
            if (q.containsKey("agent") && !q.get("agent").equals(r.get("agent"))) continue;
            if (q.containsKey("sessionPath") && !q.get("sessionPath").equals(r.get("sessionPath"))) continue;
            out.add(r);
        }
        Service.sendJson(ex, 200, page(out, offset, limit));
    }

    private static long parseCount(String text, long fallback) throws Service.Problem {
        if (text == null) return fallback;
        try {
            long v = Long.parseLong(text);
            if (v < 0) throw new Service.Problem(400, "INVALID_REQUEST");
            return v;
        } catch (NumberFormatException e) {
            throw new Service.Problem(400, "INVALID_REQUEST");
        }
    }

    private static List<Object> page(List<Object> all, long offset, long limit) {
        int from = (int) Math.min(all.size(), offset);
        int to = (int) Math.min(all.size(), from + Math.min(limit, Integer.MAX_VALUE));
        return new ArrayList<>(all.subList(from, to));
    }

    /** Every stored record of a folder, newest first. */
    private static List<Map<String, Object>> listDir(Path dir) throws IOException {
        List<Map<String, Object>> out = new ArrayList<>();
        try (DirectoryStream<Path> files = Files.newDirectoryStream(dir, "*.json")) {
            for (Path f : files) {
                Optional<String> text = Store.read(f);
                if (text.isEmpty()) continue;
                try {
                    out.add(Json.obj(Json.parse(text.get())));
                } catch (Json.ParseException e) {
                    // a damaged record is left out of the listing
                }
            }
        }
        out.sort((a, b) -> String.valueOf(b.get("createdAt")).compareTo(String.valueOf(a.get("createdAt"))));
        return out;
    }

    // ---- Benchmarks ----

    void saveBenchmark(HttpExchange ex) throws IOException, Service.Problem, Json.ParseException {
        Map<String, Object> comparison = Json.obj(Service.readJson(ex, 49_152));
        String id = UUID.randomUUID().toString();
        Map<String, Object> record = Json.object();
        record.put("id", id);
        record.put("createdAt", Service.now());
        record.put("comparison", comparison);
        Store.writeAtomically(s.store.resolve("benchmarks").resolve(id + ".json"), Json.write(record));
        Service.sendJson(ex, 200, record);
    }

    void benchmarks(HttpExchange ex) throws IOException, Service.Problem {
        Map<String, String> q = Service.query(ex);
        List<Object> all = new ArrayList<>(listDir(s.store.resolve("benchmarks")));
        Service.sendJson(ex, 200, page(all, parseCount(q.get("offset"), 0), parseCount(q.get("limit"), 30)));
    }

    void benchmarkReview(HttpExchange ex, String rawId, boolean put)
            throws IOException, Service.Problem, Json.ParseException {
        String id = Service.uuid(rawId);
        Path file = s.store.resolve("benchmarks").resolve(id + ".json");
        Optional<String> text = Store.read(file);
        if (text.isEmpty()) throw new Service.Problem(404, "BENCHMARK_NOT_FOUND");
        Map<String, Object> record = Json.obj(Json.parse(text.get()));
        if (put) {
            Map<String, Object> review = Json.obj(Service.readJson(ex, 1_052_672));
            record.put("review", review);
            Store.writeAtomically(file, Json.write(record));
        }
        Object review = record.get("review");
        if (review == null) {
            Map<String, Object> empty = Json.object();
            empty.put("judgments", new ArrayList<>());
            empty.put("taskPairs", new ArrayList<>());
            empty.put("comparability", "unknown");
            review = empty;
        }
        Service.sendJson(ex, 200, review);
    }
}
