import java.awt.BorderLayout;
import java.awt.Graphics2D;
import java.awt.image.BufferedImage;
import javax.swing.JRootPane;
import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import javax.imageio.ImageIO;
import javax.swing.JFrame;
import javax.swing.JLabel;
import javax.swing.JScrollPane;
import javax.swing.JTable;
import javax.swing.SwingUtilities;
import javax.swing.table.DefaultTableModel;

/** What the demo updater and application share: reading and showing the launch properties. */
final class DemoShared {
    private DemoShared() {}

    /**
     * Reads a launch properties file and deletes it. The launcher writes a new file for every start and removes
     * none: whoever is handed one deletes it once read. The format: name NUL value NUL name NUL value ... with no
     * NUL after the last value; an empty value is the single byte 04.
     */
    static List<String[]> takeLaunchProperties(String path) throws IOException {
        byte[] bytes = Files.readAllBytes(Path.of(path));
        Files.deleteIfExists(Path.of(path));
        String text = new String(bytes, StandardCharsets.UTF_8);
        String[] parts = text.split("\0", -1);
        List<String[]> pairs = new ArrayList<>();
        for (int i = 0; i + 1 < parts.length; i += 2) {
            String value = parts[i + 1].equals("\u0004") ? "" : parts[i + 1];
            pairs.add(new String[] {parts[i], value});
        }
        return pairs;
    }

    /** Writes the pairs in the same format into a new file that only this user can read; returns its path. */
    static Path writeLaunchProperties(List<String[]> pairs) throws IOException {
        StringBuilder text = new StringBuilder();
        for (String[] p : pairs) {
            if (text.length() > 0) text.append('\0');
            text.append(p[0]).append('\0').append(p[1].isEmpty() ? "\u0004" : p[1]);
        }
        Path file = Files.createTempFile("DemoLaunchProperties-", "");
        Files.write(file, text.toString().getBytes(StandardCharsets.UTF_8));
        return file;
    }

    static String value(List<String[]> pairs, String name) {
        String found = null;
        for (String[] p : pairs) if (p[0].equals(name)) found = p[1];
        return found;
    }

    /**
     * Opens a window listing the properties. With RAVELKIT_DEMO_SCREENSHOTS set to a folder, saves a
     * picture of the window there as KIND.png once it is drawn (painted from the window itself, so
     * another window on top does not spoil it); with RAVELKIT_DEMO_CLOSE_AFTER_MS set, closes after
     * that long.
     */
    static void showWindow(String kind, String title, String heading, List<String[]> pairs, String[] args) {
        SwingUtilities.invokeLater(() -> {
            JFrame frame = new JFrame(title);
            frame.setDefaultCloseOperation(JFrame.EXIT_ON_CLOSE);
            DefaultTableModel model = new DefaultTableModel(new Object[] {"Launch property", "Value"}, 0);
            for (String[] p : pairs) {
                String shown = p[1].length() > 80 ? p[1].substring(0, 77) + "..." : p[1];
                model.addRow(new Object[] {p[0], shown});
            }
            for (int i = 1; i < args.length; ++i) model.addRow(new Object[] {"argument " + i, args[i]});
            JTable table = new JTable(model);
            table.getColumnModel().getColumn(0).setPreferredWidth(220);
            table.getColumnModel().getColumn(1).setPreferredWidth(560);
            frame.add(new JLabel(" " + heading), BorderLayout.NORTH);
            frame.add(new JScrollPane(table), BorderLayout.CENTER);
            frame.setSize(800, 520);
            frame.setLocationRelativeTo(null);
            // The updater's window sits up and left of the application's, so both show.
            if (kind.equals("updater")) frame.setLocation(frame.getX() - 80, frame.getY() - 80);
            frame.setVisible(true);
            afterShown(frame, kind);
        });
    }

    private static void afterShown(JFrame frame, String kind) {
        String folder = System.getenv("RAVELKIT_DEMO_SCREENSHOTS");
        String closeAfter = System.getenv("RAVELKIT_DEMO_CLOSE_AFTER_MS");
        Thread t = new Thread(() -> {
            try {
                Thread.sleep(1500);
                if (folder != null && !folder.isEmpty()) {
                    BufferedImage[] image = new BufferedImage[1];
                    SwingUtilities.invokeAndWait(() -> image[0] = paint(frame.getRootPane()));
                    ImageIO.write(image[0], "png", new File(folder, kind + ".png"));
                }
                if (closeAfter != null && !closeAfter.isEmpty()) {
                    Thread.sleep(Long.parseLong(closeAfter));
                    System.exit(0);
                }
            } catch (Exception e) {
                System.err.println("demo: " + e);
            }
        });
        t.setDaemon(true);
        t.start();
    }

    private static BufferedImage paint(JRootPane pane) {
        BufferedImage image = new BufferedImage(pane.getWidth(), pane.getHeight(), BufferedImage.TYPE_INT_RGB);
        Graphics2D g = image.createGraphics();
        pane.paint(g);
        g.dispose();
        return image;
    }
}
