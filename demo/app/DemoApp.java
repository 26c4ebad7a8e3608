/** The demo application: lists the launch properties the updater handed it (a copy, deleted once read). */
public final class DemoApp {
    public static void main(String[] args) throws Exception {
        if (args.length < 1) {
            System.err.println("usage: DemoApp LAUNCH_PROPERTIES_FILE [arguments...]");
            System.exit(2);
        }
        DemoShared.showWindow("application", "Ravelkit demo application", "The application received these launch properties",
                DemoShared.takeLaunchProperties(args[0]), args);
    }
}
