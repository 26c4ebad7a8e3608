// The start benchmark's updater (bench/start.sh): main() first takes
// System.nanoTime() (CLOCK_MONOTONIC on Linux, the clock the harness reads
// before each spawn), writes it to the file named by START_BENCH_STAMP
// (written beside it, then renamed, so a reader never sees part of it) and
// returns.
import java.io.File;
import java.io.FileOutputStream;
import java.nio.charset.StandardCharsets;

public class Main {
    public static void main(String[] args) throws Exception {
        long now = System.nanoTime();
        String path = System.getenv("START_BENCH_STAMP");
        if (path == null) return;
        File part = new File(path + ".part");
        try (FileOutputStream out = new FileOutputStream(part)) {
            out.write(Long.toString(now).getBytes(StandardCharsets.US_ASCII));
        }
        if (!part.renameTo(new File(path))) System.exit(1);
    }
}
