// The compatibility class of the launch tests: records how it was started,
// then reports "compatible".
public class CompatProbe {
    public static void main(String[] args) throws Exception {
        LaunchProbe.record(args);
        System.exit(72);
    }
}
