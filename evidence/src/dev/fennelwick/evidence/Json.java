package dev.fennelwick.evidence;

import java.math.BigInteger;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * A small strict JSON reader and compact writer. Bodies come from outside the process, so
 * the reader bounds nesting, refuses a key given twice and anything after the value, and
 * never recurses deeper than its depth limit.
 */
public final class Json {
    /** The JSON null, distinct from a missing member. */
    public static final Object NULL = new Object() {
        @Override
        public String toString() {
            return "null";
        }
    };

    public static final int MAX_DEPTH = 64;

    public static final class ParseException extends Exception {
        public ParseException(String message) {
            super(message);
        }
    }

    private final String text;
    private int pos;

    private Json(String text) {
        this.text = text;
    }

    /** Objects are LinkedHashMaps, arrays ArrayLists, integers Long (BigInteger beyond). */
    public static Object parse(String text) throws ParseException {
        Json reader = new Json(text);
        reader.skipSpace();
        Object value = reader.value(0);
        reader.skipSpace();
        if (reader.pos != text.length()) throw new ParseException("trailing characters");
        return value;
    }

    private Object value(int depth) throws ParseException {
        if (depth > MAX_DEPTH) throw new ParseException("nested too deeply");
        if (pos >= text.length()) throw new ParseException("unexpected end");
        char c = text.charAt(pos);
        switch (c) {
            case '{':
                return object(depth);
            case '[':
                return array(depth);
            case '"':
                return string();
            case 't':
                return literal("true", Boolean.TRUE);
            case 'f':
                return literal("false", Boolean.FALSE);
            case 'n':
                return literal("null", NULL);
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return number();
                throw new ParseException("unexpected character");
        }
    }

    private Object literal(String word, Object value) throws ParseException {
        if (!text.startsWith(word, pos)) throw new ParseException("bad literal");
        pos += word.length();
        return value;
    }

    private Map<String, Object> object(int depth) throws ParseException {
        Map<String, Object> out = new LinkedHashMap<>();
        pos++;
        skipSpace();
        if (peek() == '}') {
            pos++;
            return out;
        }
        for (;;) {
            skipSpace();
            if (peek() != '"') throw new ParseException("expected a key");
            String key = string();
            skipSpace();
            if (peek() != ':') throw new ParseException("expected ':'");
            pos++;
            skipSpace();
            Object v = value(depth + 1);
            if (out.containsKey(key)) throw new ParseException("repeated key");
            out.put(key, v);
            skipSpace();
            char c = peek();
            pos++;
            if (c == '}') return out;
            if (c != ',') throw new ParseException("expected ',' or '}'");
        }
    }

    private List<Object> array(int depth) throws ParseException {
        List<Object> out = new ArrayList<>();
        pos++;
        skipSpace();
        if (peek() == ']') {
            pos++;
            return out;
        }
        for (;;) {
            skipSpace();
            out.add(value(depth + 1));
            skipSpace();
            char c = peek();
            pos++;
            if (c == ']') return out;
            if (c != ',') throw new ParseException("expected ',' or ']'");
        }
    }

    private char peek() throws ParseException {
        if (pos >= text.length()) throw new ParseException("unexpected end");
        return text.charAt(pos);
    }

    private String string() throws ParseException {
        StringBuilder out = new StringBuilder();
        pos++;
        for (;;) {
            if (pos >= text.length()) throw new ParseException("unterminated string");
            char c = text.charAt(pos++);
            if (c == '"') return out.toString();
            if (c < 0x20) throw new ParseException("control character in string");
            if (c != '\\') {
                out.append(c);
                continue;
            }
            if (pos >= text.length()) throw new ParseException("unterminated escape");
            char e = text.charAt(pos++);
            switch (e) {
                case '"': out.append('"'); break;
                case '\\': out.append('\\'); break;
                case '/': out.append('/'); break;
                case 'b': out.append('\b'); break;
                case 'f': out.append('\f'); break;
                case 'n': out.append('\n'); break;
                case 'r': out.append('\r'); break;
                case 't': out.append('\t'); break;
                case 'u':
                    if (pos + 4 > text.length()) throw new ParseException("short escape");
                    try {
                        out.append((char) Integer.parseInt(text.substring(pos, pos + 4), 16));
                    } catch (NumberFormatException ex) {
                        throw new ParseException("bad escape");
                    }
                    pos += 4;
                    break;
                default:
                    throw new ParseException("bad escape");
            }
        }
    }

    private Object number() throws ParseException {
        int start = pos;
        if (peek() == '-') pos++;
        if (pos >= text.length()) throw new ParseException("bad number");
        if (text.charAt(pos) == '0') {
            pos++;
        } else if (text.charAt(pos) >= '1' && text.charAt(pos) <= '9') {
            while (pos < text.length() && Character.isDigit(text.charAt(pos))) pos++;
        } else {
            throw new ParseException("bad number");
        }
        boolean integral = true;
        if (pos < text.length() && text.charAt(pos) == '.') {
            integral = false;
            pos++;
            int digits = pos;
            while (pos < text.length() && Character.isDigit(text.charAt(pos))) pos++;
            if (pos == digits) throw new ParseException("bad fraction");
        }
        if (pos < text.length() && (text.charAt(pos) == 'e' || text.charAt(pos) == 'E')) {
            integral = false;
            pos++;
            if (pos < text.length() && (text.charAt(pos) == '+' || text.charAt(pos) == '-')) pos++;
            int digits = pos;
            while (pos < text.length() && Character.isDigit(text.charAt(pos))) pos++;
            if (pos == digits) throw new ParseException("bad exponent");
        }
        String literal = text.substring(start, pos);
        if (!integral) return Double.parseDouble(literal);
        BigInteger big = new BigInteger(literal);
        return big.bitLength() < 64 ? (Object) big.longValue() : big;
    }

    private void skipSpace() {
        while (pos < text.length()) {
            char c = text.charAt(pos);
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            pos++;
        }
    }

    // ---- Writing ----

    public static String write(Object value) {
        StringBuilder out = new StringBuilder();
        write(out, value);
        return out.toString();
    }

    @SuppressWarnings("unchecked")
    private static void write(StringBuilder out, Object value) {
        if (value == null || value == NULL) {
            out.append("null");
        } else if (value instanceof String) {
            quote(out, (String) value);
        } else if (value instanceof Boolean || value instanceof Long || value instanceof Integer
                || value instanceof BigInteger) {
            out.append(value);
        } else if (value instanceof Double) {
            double d = (Double) value;
            if (Double.isNaN(d) || Double.isInfinite(d)) out.append("null");
            else if (d == Math.rint(d) && Math.abs(d) < 1e15) out.append((long) d);
            else out.append(d);
        } else if (value instanceof Map) {
            out.append('{');
            boolean first = true;
            for (Map.Entry<String, Object> e : ((Map<String, Object>) value).entrySet()) {
                if (!first) out.append(',');
                first = false;
                quote(out, e.getKey());
                out.append(':');
                write(out, e.getValue());
            }
            out.append('}');
        } else if (value instanceof List) {
            out.append('[');
            boolean first = true;
            for (Object o : (List<Object>) value) {
                if (!first) out.append(',');
                first = false;
                write(out, o);
            }
            out.append(']');
        } else {
            quote(out, value.toString());
        }
    }

    private static void quote(StringBuilder out, String s) {
        out.append('"');
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            switch (c) {
                case '"': out.append("\\\""); break;
                case '\\': out.append("\\\\"); break;
                case '\n': out.append("\\n"); break;
                case '\r': out.append("\\r"); break;
                case '\t': out.append("\\t"); break;
                default:
                    // Line separators and lone surrogates are escaped so every reader of the
                    // output (a page script included) sees the same text.
                    if (c < 0x20 || c == 0x2028 || c == 0x2029 || Character.isSurrogate(c)
                            && !validPair(s, i)) {
                        out.append(String.format("\\u%04x", (int) c));
                    } else {
                        out.append(c);
                        if (Character.isHighSurrogate(c)) out.append(s.charAt(++i));
                    }
            }
        }
        out.append('"');
    }

    private static boolean validPair(String s, int i) {
        char c = s.charAt(i);
        return Character.isHighSurrogate(c) && i + 1 < s.length()
                && Character.isLowSurrogate(s.charAt(i + 1));
    }

    // ---- Typed access for the route handlers ----

    public static Map<String, Object> obj(Object v) throws ParseException {
        if (!(v instanceof Map)) throw new ParseException("expected an object");
        @SuppressWarnings("unchecked")
        Map<String, Object> m = (Map<String, Object>) v;
        return m;
    }

    public static List<Object> list(Object v) throws ParseException {
        if (!(v instanceof List)) throw new ParseException("expected an array");
        @SuppressWarnings("unchecked")
        List<Object> l = (List<Object>) v;
        return l;
    }

    public static String str(Map<String, Object> m, String key) throws ParseException {
        Object v = m.get(key);
        if (!(v instanceof String)) throw new ParseException("expected a string: " + key);
        return (String) v;
    }

    public static String optStr(Map<String, Object> m, String key) throws ParseException {
        Object v = m.get(key);
        if (v == null || v == NULL) return null;
        if (!(v instanceof String)) throw new ParseException("expected a string: " + key);
        return (String) v;
    }

    /** A non-negative integer that fits a signed 64-bit value. */
    public static long count(Map<String, Object> m, String key) throws ParseException {
        return count(m.get(key), key);
    }

    public static long count(Object v, String what) throws ParseException {
        if (!(v instanceof Long) || (Long) v < 0) throw new ParseException("expected a count: " + what);
        return (Long) v;
    }

    public static boolean bool(Map<String, Object> m, String key) throws ParseException {
        Object v = m.get(key);
        if (!(v instanceof Boolean)) throw new ParseException("expected a boolean: " + key);
        return (Boolean) v;
    }

    /** An ordered object under construction. */
    public static Map<String, Object> object() {
        return new LinkedHashMap<>();
    }
}
