import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;

// Stands in for GenericUpdater in the launch tests. Its first argument is the
// launch properties file; next to that file it leaves a folder
// "probe-report" holding:
//   cmdline     its own /proc/self/cmdline, exactly as it was started
//   properties  a copy of the launch properties file's bytes
//   parent      whether its parent was the launcher, and whether the
//               launcher exited while the probe was already running
//   done        written last, so the test knows the rest is complete
public class LaunchProbe {
    public static void main(String[] args) throws Exception {
        record(args);
    }

    static void record(String[] args) throws Exception {
        Path props = Paths.get(args[0]);
        Path out = props.toAbsolutePath().getParent().resolve("probe-report");
        Files.createDirectories(out);
        byte[] bytes = Files.readAllBytes(props);
        Files.write(out.resolve("cmdline"), Files.readAllBytes(Paths.get("/proc/self/cmdline")));
        Files.write(out.resolve("properties"), bytes);
        Files.writeString(out.resolve("parent"), parentReport(property(bytes, "qvstat_launched_from_dynprops")));
        Path tmp = out.resolve("done.tmp");
        Files.writeString(tmp, "done\n");
        Files.move(tmp, out.resolve("done"), StandardCopyOption.ATOMIC_MOVE);
    }

    // The value of the first property with this full name, or "".
    static String property(byte[] bytes, String name) {
        String[] texts = new String(bytes, StandardCharsets.ISO_8859_1).split("\0", -1);
        for (int i = 0; i + 1 < texts.length; i += 2) {
            if (texts[i].equals(name)) return texts[i + 1];
        }
        return "";
    }

    static long parentPid() {
        return ProcessHandle.current().parent().map(ProcessHandle::pid).orElse(-1L);
    }

    static boolean isLauncher(long pid, String launcher) {
        try {
            return Paths.get("/proc/" + pid + "/exe").toRealPath().equals(Paths.get(launcher).toRealPath());
        } catch (Exception e) {
            return false;
        }
    }

    // A launcher that waited for its child would still be there when the
    // 30 seconds are up.
    static String parentReport(String launcher) throws InterruptedException {
        long first = parentPid();
        boolean byLauncher = !launcher.isEmpty() && isLauncher(first, launcher);
        long deadline = System.currentTimeMillis() + 30000;
        while (byLauncher && parentPid() == first && System.currentTimeMillis() < deadline) {
            Thread.sleep(10);
        }
        boolean exitedFirst = !byLauncher || parentPid() != first;
        return "startedByLauncher=" + byLauncher + "\nlauncherExitedFirst=" + exitedFirst + "\n";
    }
}
