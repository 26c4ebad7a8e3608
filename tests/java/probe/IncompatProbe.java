// A compatibility class that reports anything but "compatible".
public class IncompatProbe {
    public static void main(String[] args) {
        System.exit(3);
    }
}
