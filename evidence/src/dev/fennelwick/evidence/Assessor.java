package dev.fennelwick.evidence;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * The built-in assessor, used while no model is configured: the same material always gives
 * the same assessments, so reviews run (and tests pass) without any provider.
 */
public final class Assessor {
    private Assessor() {}

    /** One reference of a segment as the manifest gives it, with its verified text. */
    public record Ref(String id, String label, String text) {}

    public static List<Map<String, Object>> assess(List<Ref> refs) {
        List<Map<String, Object>> out = new ArrayList<>();
        out.add(errors(refs));
        out.add(pairing(refs));
        out.add(coverage(refs));
        return out;
    }

    private static Map<String, Object> errors(List<Ref> refs) {
        List<String> ids = new ArrayList<>();
        for (Ref r : refs) {
            if (r.label().contains(" · error")) ids.add(r.id());
        }
        String comment = ids.isEmpty()
                ? "No tool result in this segment reports an error."
                : ids.size() + " tool result(s) in this segment report an error.";
        return assessment("errors", ids.isEmpty() ? "pass" : "concern", comment, ids);
    }

    /** A tool call and its result share a " · 配对 T…" tag; an unpaired one is flagged. */
    private static Map<String, Object> pairing(List<Ref> refs) {
        Map<String, List<String>> byTag = new LinkedHashMap<>();
        for (Ref r : refs) {
            int at = r.label().indexOf(" · 配对 T");
            if (at >= 0) byTag.computeIfAbsent(r.label().substring(at), k -> new ArrayList<>()).add(r.id());
        }
        List<String> unpaired = new ArrayList<>();
        for (List<String> ids : byTag.values()) {
            if (ids.size() < 2) unpaired.addAll(ids);
        }
        String rating = byTag.isEmpty() ? "unknown" : unpaired.isEmpty() ? "pass" : "concern";
        String comment = byTag.isEmpty()
                ? "The segment holds no tool calls."
                : unpaired.isEmpty()
                        ? "Every tool call in this segment has its result."
                        : unpaired.size() + " tool call(s) or result(s) lack their counterpart in this segment.";
        return assessment("tool_pairing", rating, comment, unpaired);
    }

    private static Map<String, Object> coverage(List<Ref> refs) {
        Set<String> selected = new LinkedHashSet<>();
        long bytes = 0;
        for (Ref r : refs) {
            if (r.label().startsWith("selected")) selected.add(r.id());
            bytes += r.text().getBytes(java.nio.charset.StandardCharsets.UTF_8).length;
        }
        String rating = selected.isEmpty() ? "unknown" : "pass";
        String comment = "Reviewed " + refs.size() + " reference(s), " + bytes + " bytes, "
                + selected.size() + " of them selected.";
        return assessment("coverage", rating, comment, new ArrayList<>(selected));
    }

    static Map<String, Object> assessment(String dimension, String rating, String comment, List<String> ids) {
        Map<String, Object> a = Json.object();
        a.put("dimension", dimension);
        a.put("rating", rating);
        a.put("comment", comment);
        a.put("evidenceIds", new ArrayList<Object>(ids));
        return a;
    }
}
