import java.io.File;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * The demo's updater: the launcher starts it with the launch properties file as its first argument. It reads
 * and deletes that file, starts the newest installed application version with the newest installed runtime, and
 * shows what it received.
 */
public final class DemoUpdater {
    public static void main(String[] args) throws Exception {
        if (args.length < 1) {
            System.err.println("usage: DemoUpdater LAUNCH_PROPERTIES_FILE [arguments...]");
            System.exit(2);
        }
        List<String[]> props = DemoShared.takeLaunchProperties(args[0]);
        System.out.println("[DemoUpdater] Read " + props.size() + " launch properties and deleted " + args[0]);
        for (String[] p : props) {
            String shown = p[1].length() > 200 ? p[1].substring(0, 197) + "..." : p[1];
            System.out.println("[DemoUpdater]   " + p[0] + " = " + shown);
        }
        // qvstat_app_dir is this updater's own version folder; the master folder holds it.
        String ownFolder = DemoShared.value(props, "qvstat_app_dir");
        File master = ownFolder == null ? null : new File(ownFolder).getParentFile();
        File app = newestVersionFolder(master, DemoShared.value(props, "qvstat_app_name"));
        File runtime = newestVersionFolder(master, DemoShared.value(props, "qvstat_jre_name"));
        String heading = app == null ? "Updater started; no application installed (online package)"
                                     : "Updater started; starting " + app.getName();
        if (app == null) {
            System.out.println("[DemoUpdater] No version folder of the application in " + master
                    + " (online package): an updater would download the application now");
        } else if (runtime != null && System.getenv("RAVELKIT_DEMO_UPDATER_ONLY") == null) {
            startApplication(app, runtime, props, args);
        }
        DemoShared.showWindow("updater", "Ravelkit demo updater", heading, props, args);
    }

    /**
     * The newest version folder of a component in the master folder: Ravelkit-NAME-VERSION-complete, the version
     * decimal digits compared as a number. Other names (temp folders of an install under way, other components)
     * are passed over. null when there is none.
     */
    static File newestVersionFolder(File master, String name) {
        File[] folders = master == null || name == null ? null : master.listFiles(File::isDirectory);
        File best = null;
        long bestVersion = -1;
        for (File f : folders == null ? new File[0] : folders) {
            String[] parts = f.getName().split("-", -1);
            if (parts.length != 4 || !parts[0].equals("Ravelkit") || !parts[1].equals(name)
                    || !parts[3].equals("complete") || !parts[2].matches("[0-9]{1,18}")) {
                continue;
            }
            long version = Long.parseLong(parts[2]);
            if (version > bestVersion) {
                bestVersion = version;
                best = f;
            }
        }
        return best;
    }

    /**
     * Starts the application as RUNTIME/bin/java -cp APP/classes DemoApp PROPERTIES [arguments...], with a copy
     * of the launch properties (which the application deletes once read) and the user's arguments.
     */
    private static void startApplication(File app, File runtime, List<String[]> props, String[] args) throws Exception {
        Path forApp = DemoShared.writeLaunchProperties(props);
        List<String> command = new ArrayList<>();
        command.add(new File(runtime, "bin/java").getPath());
        command.add("-cp");
        command.add(new File(app, "classes").getPath());
        command.add("DemoApp");
        command.add(forApp.toString());
        command.addAll(Arrays.asList(args).subList(1, args.length));
        System.out.println("[DemoUpdater] Starting " + String.join(" ", command));
        new ProcessBuilder(command).inheritIO().start();
    }
}
