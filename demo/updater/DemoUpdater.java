import java.io.File;
import java.util.List;

/**
 * The demo's updater: the launcher starts it with the launch properties file as its first argument.
 * It shows what it received and starts the newest installed application version with the same file.
 */
public final class DemoUpdater {
    public static void main(String[] args) throws Exception {
        if (args.length < 1) {
            System.err.println("usage: DemoUpdater LAUNCH_PROPERTIES_FILE [arguments...]");
            System.exit(2);
        }
        List<String[]> props = DemoShared.readLaunchProperties(args[0]);
        File app = newestApplication(props);
        String heading = app == null ? "Updater started; no application installed (online package)"
                                     : "Updater started; starting " + app.getName();
        if (app != null && System.getenv("RAVELKIT_DEMO_UPDATER_ONLY") == null) startApplication(app, args);
        DemoShared.showWindow("updater", "Ravelkit demo updater", heading, props, args);
    }

    // Version folders sit side by side in the master folder: Ravelkit-<app name>-<version>-complete.
    private static File newestApplication(List<String[]> props) {
        String appDir = DemoShared.value(props, "qvstat_app_dir");
        String name = DemoShared.value(props, "qvstat_app_name");
        if (appDir == null || name == null) return null;
        File[] folders = new File(appDir).getParentFile().listFiles();
        File best = null;
        long bestVersion = -1;
        for (File f : folders == null ? new File[0] : folders) {
            String[] parts = f.getName().split("-");
            if (parts.length < 4 || !parts[0].equals("Ravelkit") || !parts[1].equals(name)) continue;
            try {
                long v = Long.parseLong(parts[2]);
                if (v > bestVersion) {
                    bestVersion = v;
                    best = f;
                }
            } catch (NumberFormatException e) {
                // not a version folder
            }
        }
        return best;
    }

    private static void startApplication(File app, String[] args) throws Exception {
        String java = ProcessHandle.current().info().command().orElse("java");
        String[] command = new String[args.length + 4];
        command[0] = java;
        command[1] = "-cp";
        command[2] = new File(app, "classes").getPath();
        command[3] = "DemoApp";
        System.arraycopy(args, 0, command, 4, args.length);
        new ProcessBuilder(command).inheritIO().start();
    }
}
