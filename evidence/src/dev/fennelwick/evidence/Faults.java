package dev.fennelwick.evidence;

import java.util.HashMap;
import java.util.Map;

/**
 * Fault switches for the application's tests. They are read only from the command line, which
 * the application never passes: the launcher starts the service with "-jar" and the jar alone.
 */
public final class Faults {
    long readyDelayMs = 0;
    boolean neverReady = false;
    boolean badProof = false;
    boolean uppercaseReceipt = false;
    boolean configWithoutVersion = false;
    boolean testNotOk = false;
    /** Becomes ready only after main has returned and the collector has run several times. */
    boolean collectGarbage = false;
    /** How long a model call may take. */
    long modelTimeoutMs = 120_000;
    /** "type", "blank", "stall", "trailing" or "error". */
    String streamFault = null;
    /** Route path to the status it answers instead. */
    final Map<String, Integer> routeStatus = new HashMap<>();
    /** Route path to the size of a padded 200 body it answers instead. */
    final Map<String, Integer> routeSize = new HashMap<>();

    static Faults parse(String[] args) {
        Faults f = new Faults();
        for (String a : args) {
            if (a.startsWith("--ready-delay-ms=")) f.readyDelayMs = Long.parseLong(a.substring(17));
            else if (a.startsWith("--model-timeout-ms=")) f.modelTimeoutMs = Long.parseLong(a.substring(19));
            else if (a.equals("--never-ready")) f.neverReady = true;
            else if (a.equals("--bad-proof")) f.badProof = true;
            else if (a.equals("--uppercase-receipt")) f.uppercaseReceipt = true;
            else if (a.equals("--config-without-version")) f.configWithoutVersion = true;
            else if (a.equals("--test-not-ok")) f.testNotOk = true;
            else if (a.equals("--collect-garbage")) f.collectGarbage = true;
            else if (a.startsWith("--stream-fault=")) f.streamFault = a.substring(15);
            else if (a.startsWith("--route-status=")) put(f.routeStatus, a.substring(15));
            else if (a.startsWith("--route-size=")) put(f.routeSize, a.substring(13));
            else throw new IllegalArgumentException("unknown switch " + a);
        }
        return f;
    }

    private static void put(Map<String, Integer> map, String setting) {
        int at = setting.lastIndexOf('=');
        if (at <= 0) throw new IllegalArgumentException("expected ROUTE=NUMBER: " + setting);
        map.put(setting.substring(0, at), Integer.parseInt(setting.substring(at + 1)));
    }
}
