package dev.fennelwick.evidence;

import java.util.ArrayList;
import java.util.HashSet;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * The built-in assessor, used while no model is configured: the same material always gives
 * the same assessments, so reviews run (and tests pass) without any provider.
 *
 * <p>Its comments are fixed English sentences with plain numbers; the page words the ones it
 * knows in its own language.
 */
public final class Assessor {
    private Assessor() {}

    /** One reference of a segment as the manifest gives it, with its verified text. */
    public record Ref(String id, String label, String text, long messageIndex, long blockIndex) {}

    private static final String TAG = " · 配对 T";

    /**
     * The pairing tags of the whole capture whose tool call and result are both in it. The plan
     * keeps a call with its result where it can, but a long run is cut between two segments and
     * earlier calls come back into a later segment as context; such a pair is whole.
     */
    public static Set<String> wholePairs(List<List<Ref>> segments) {
        Set<String> calls = new HashSet<>();
        Set<String> results = new HashSet<>();
        for (List<Ref> segment : segments) {
            for (Ref r : segment) {
                String tag = tagOf(r);
                if (tag == null) continue;
                if (r.label().contains(" · tool_result")) results.add(tag);
                else if (r.label().contains(" · tool_use")) calls.add(tag);
            }
        }
        calls.retainAll(results);
        return calls;
    }

    private static String tagOf(Ref r) {
        int at = r.label().indexOf(TAG);
        return at < 0 ? null : r.label().substring(at + TAG.length());
    }

    /** Assesses one segment; `whole` is what {@link #wholePairs} found for the whole capture. */
    public static List<Map<String, Object>> assess(List<Ref> refs, Set<String> whole) {
        List<Map<String, Object>> out = new ArrayList<>();
        out.add(errors(refs));
        out.add(pairing(refs, whole));
        out.add(coverage(refs));
        return out;
    }

    private static String count(long n, String one, String other) {
        return n + " " + (n == 1 ? one : other);
    }

    private static Map<String, Object> errors(List<Ref> refs) {
        List<String> ids = new ArrayList<>();
        for (Ref r : refs) {
            if (r.label().contains(" · error")) ids.add(r.id());
        }
        String comment = ids.isEmpty()
                ? "No tool result in this segment reports an error."
                : ids.size() == 1
                        ? "1 tool result in this segment reports an error."
                        : ids.size() + " tool results in this segment report an error.";
        return assessment("errors", ids.isEmpty() ? "pass" : "concern", comment, ids);
    }

    /** A tool call and its result share a " · 配对 T…" tag; only a pair broken in the capture is flagged. */
    private static Map<String, Object> pairing(List<Ref> refs, Set<String> whole) {
        boolean tools = false;
        Set<String> seen = new HashSet<>();
        List<String> broken = new ArrayList<>();
        for (Ref r : refs) {
            String tag = tagOf(r);
            if (tag == null) continue;
            tools = true;
            // A block cut into several slices, or repeated as earlier context, is one half.
            if (!whole.contains(tag) && seen.add(r.messageIndex() + ":" + r.blockIndex())) broken.add(r.id());
        }
        String rating = !tools ? "unknown" : broken.isEmpty() ? "pass" : "concern";
        String comment = !tools
                ? "The segment holds no tool calls."
                : broken.isEmpty()
                        ? "Every tool call in this segment has its result."
                        : broken.size() == 1
                                ? "1 tool call or result has no counterpart in the session."
                                : broken.size() + " tool calls or results have no counterpart in the session.";
        return assessment("tool_pairing", rating, comment, broken);
    }

    private static Map<String, Object> coverage(List<Ref> refs) {
        Set<String> selected = new LinkedHashSet<>();
        long bytes = 0;
        for (Ref r : refs) {
            if (r.label().startsWith("selected")) selected.add(r.id());
            bytes += r.text().getBytes(java.nio.charset.StandardCharsets.UTF_8).length;
        }
        String rating = selected.isEmpty() ? "unknown" : "pass";
        String comment = "Reviewed " + count(refs.size(), "reference", "references") + ", " + bytes + " bytes, "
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
