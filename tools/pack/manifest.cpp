/*
 * Loads a TOML pack manifest into a Manifest and checks every value against what the launcher can
 * later read. loadManifest parses the file, then readSections copies each section's keys through
 * Section readers that record which keys were asked for, refuses any other key, and resolves file
 * paths against the manifest's folder. checkManifest then runs the text, params, folder and
 * archive checks in that order and stops at the first failure, so error holds exactly one message,
 * most of them starting with the "section.key" they concern. The caller's Manifest is only
 * replaced when both reading and checking succeed.
 */
#include "tools/pack/manifest.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <set>
#include <toml++/toml.h>

#include "common/handles.h"
#include "format/constants.h"
#include "java/launchcommand.h"
#include "tools/pack/output.h"

namespace fs = std::filesystem;

namespace ravel::pack {

namespace {

using Keys = std::set<std::string>;

// Reads a manifest table and remembers which keys were used, so that a
// misspelt key is refused instead of silently ignored.
class Section {
public:
    // table may be null when the manifest has no such section; every reader then treats each key
    // as absent.
    Section(const toml::table* table, std::string name) : table_(table), name_(std::move(name)) {}

    bool present() const { return table_ != nullptr; }

    // The key is recorded as used before the lookup, so noOtherKeys accepts it even when absent. A
    // missing optional key leaves out unchanged, which keeps caller defaults such as installType
    // "perm_user"; a missing required one sets error and returns false.
    bool text(const char* key, std::string& out, std::string& error, bool required = false) {
        used_.insert(key);
        const toml::node* node = table_ ? table_->get(key) : nullptr;
        if (node == nullptr) {
            if (required) error = field(key) + ": missing";
            return !required;
        }
        const auto* value = node->as_string();
        if (value == nullptr) {
            error = field(key) + ": must be a text in double quotes";
            return false;
        }
        out = value->get();
        return true;
    }

    // An absent key leaves out as it was and succeeds; only a present non-boolean value fails.
    bool flag(const char* key, bool& out, std::string& error) {
        used_.insert(key);
        const toml::node* node = table_ ? table_->get(key) : nullptr;
        if (node == nullptr) return true;
        if (!node->is_boolean()) {
            error = field(key) + ": must be true or false";
            return false;
        }
        out = node->as_boolean()->get();
        return true;
    }

    // The integer is stored as its decimal text, for example 1500 becomes "1500"; negative values,
    // values above kMaxFieldNumber and non-integers such as 1.5 all fail.
    bool count(const char* key, std::string& out, std::string& error) {
        used_.insert(key);
        const toml::node* node = table_ ? table_->get(key) : nullptr;
        if (node == nullptr) return true;
        const auto* value = node->as_integer();
        if (value == nullptr || value->get() < 0 || value->get() > kMaxFieldNumber) {
            error = field(key) + ": must be a whole number from 0 to " + std::to_string(kMaxFieldNumber);
            return false;
        }
        out = std::to_string(value->get());
        return true;
    }

    // Every value must be a string; pairs are merged into out, overwriting an existing name. On
    // failure out may already hold the pairs read before the bad one.
    bool textTable(const char* key, std::map<std::string, std::string>& out, std::string& error) {
        used_.insert(key);
        const toml::node* node = table_ ? table_->get(key) : nullptr;
        if (node == nullptr) return true;
        const auto* table = node->as_table();
        if (table == nullptr) return pairsError(key, error);
        for (const auto& [name, value] : *table) {
            if (!value.is_string()) return pairsError(key, error);
            out[std::string(name.str())] = value.as_string()->get();
        }
        return true;
    }

    // Must run after every reader of this section, since only keys read earlier are in used_.
    bool noOtherKeys(std::string& error) const {
        if (table_ == nullptr) return true;
        for (const auto& [key, value] : *table_) {
            if (!used_.count(std::string(key.str()))) {
                error = field(std::string(key.str())) + ": unknown field";
                return false;
            }
        }
        return true;
    }

    // Builds the "section.key" label used at the start of most error messages.
    std::string field(const std::string& key) const { return name_ + "." + key; }

private:
    bool pairsError(const char* key, std::string& error) const {
        error = field(key) + ": must be a table of texts";
        return false;
    }

    const toml::table* table_;
    std::string name_;
    Keys used_;
};

// An empty path stays empty so later checks can report the field as missing. For example, base
// "/home/p" and "../jre" give "/home/jre", while an absolute path replaces base.
fs::path resolve(const fs::path& base, const std::string& path) {
    return path.empty() ? fs::path() : (base / path).lexically_normal();
}

bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// A text the launcher reads with readString(size): at most size-2 bytes.
bool fitsReader(const std::string& field, const std::string& text, size_t readerSize, std::string& error) {
    if (hasNul(text)) {
        error = field + ": holds a NUL character, which would end the text early";
        return false;
    }
    // The reader keeps two bytes for itself, so a readerSize of 10 allows texts of at most 8
    // bytes.
    if (text.size() > readerSize - 2) {
        error = field + ": " + std::to_string(text.size()) + " bytes, the launcher reads at most " +
                std::to_string(readerSize - 2);
        return false;
    }
    return true;
}

// A name the launcher builds folder names from ("Ravelkit-<name>-<version>-
// complete") and picks back out between the first and second "-".
bool isPlainName(const std::string& field, const std::string& name, std::string& error) {
    // Length and NUL are checked before emptiness, so an empty name is reported as missing.
    if (!fitsReader(field, name, kTextFieldSize, error)) return false;
    if (name.empty()) {
        error = field + ": missing";
        return false;
    }
    // "." and ".." are refused as well, since they would not make a plain folder name part.
    if (name.find_first_of("-/") != std::string::npos || name == "." || name == "..") {
        error = field + ": \"" + name + "\" may not hold \"-\" or \"/\" (the launcher finds version folders by it)";
        return false;
    }
    return true;
}

// An empty optional version passes; an empty required one fails because isVersionNumber refuses
// empty text.
bool checkVersion(const std::string& field, const std::string& text, bool required, std::string& error) {
    if (text.empty() && !required) return true;
    if (!isVersionNumber(text)) {
        error = field + ": \"" + text + "\" must be decimal digits only, at most " + std::to_string(kMaxFieldNumber);
        return false;
    }
    return true;
}

// stat follows links, so a link to a regular file counts as one.
bool isRegularFile(const fs::path& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// isMissing is asked first so a path that does not exist gets a different message from one that
// exists but cannot be stat'ed or is no regular file.
bool fileSizeFits(const std::string& field, const fs::path& path, std::string& error) {
    struct stat st{};
    if (isMissing(path)) {
        error = field + ": " + path.string() + " does not exist";
        return false;
    }
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = field + ": cannot read the file " + path.string();
        return false;
    }
    if (st.st_size > kMaxFieldNumber) {
        error = field + ": " + path.string() + " is larger than an entry can be (2 GiB)";
        return false;
    }
    return true;
}

// Returns false when the file cannot be opened or holds fewer bytes than magic.
bool startsWith(const fs::path& path, const std::string& magic) {
    FilePtr f(fopen(path.c_str(), "rb"));
    std::string head(magic.size(), '\0');
    return f && fread(head.data(), 1, head.size(), f.get()) == head.size() && head == magic;
}

// Walks a folder the way the archive writer will, refusing what the
// launcher would mis-read: paths too long for its reader, names it takes for
// special blocks, files larger than an entry's signed 32-bit length.
bool checkTree(const std::string& field, const fs::path& root, const fs::path& folder, std::set<std::string>& files,
               std::string& error) {
    // A listing error ends the loop; it is reported after the loop.
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path source = it->path();
        // The path relative to root with "/" separators is the form stored in files and compared
        // with pack200 paths.
        const std::string path = source.lexically_relative(root).generic_string();
        if (path.size() > kTextFieldSize - 2) {
            error = field + ": the entry path " + path + " is longer than the launcher reads (" +
                    std::to_string(kTextFieldSize - 2) + " bytes)";
            return false;
        }
        // rfind at position 0 is a prefix test.
        if (path.rfind(kSpecialBlockPrefix, 0) == 0) {
            error = field + ": " + path + " begins with \"" + kSpecialBlockPrefix + "\", which the launcher reserves";
            return false;
        }
        struct stat st{};
        struct stat link{};
        // stat follows links and lstat does not; both are needed to tell a link to a folder from a
        // real folder.
        if (stat(source.c_str(), &st) != 0 || lstat(source.c_str(), &link) != 0) {
            error = field + ": cannot read " + source.string();
            return false;
        }
        // Only real folders are descended into; a link to a folder fails both tests and ends in
        // the error below. Folders themselves never enter files.
        if (S_ISDIR(st.st_mode) && !S_ISLNK(link.st_mode)) {
            if (!checkTree(field, root, source, files, error)) return false;
        } else if (S_ISREG(st.st_mode)) {
            if (!fileSizeFits(field, source, error)) return false;
            files.insert(path);
        } else {
            error = field + ": neither a file nor a folder (nor a link to a file): " + source.string();
            return false;
        }
    }
    if (ec) {
        error = field + ": cannot list " + folder.string() + ": " + ec.message();
        return false;
    }
    return true;
}

bool checkFolder(const std::string& field, const std::string& folder, std::set<std::string>& files,
                 std::string& error) {
    // The top folder is checked separately so a missing or non-folder root gets its own message
    // before any walk.
    struct stat st{};
    if (isMissing(folder)) {
        error = field + ": " + folder + " does not exist";
        return false;
    }
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = field + ": not a folder: " + folder;
        return false;
    }
    // Passing the folder as both root and start makes every entry path relative to it.
    return checkTree(field, folder, folder, files, error);
}

bool checkPack200(const std::string& field, const std::map<std::string, std::string>& pack200,
                  const std::set<std::string>& files, std::string& error) {
    for (const auto& [path, source] : pack200) {
        const std::string name = field + " \"" + path + "\"";
        const fs::path normal = fs::path(path).lexically_normal();
        // path.empty() is tested first, which also keeps normal.begin() from being read on an
        // empty path. The normal form must equal the text exactly, so "./a" and "a/../b" are
        // refused along with "../x" and absolute paths.
        if (path.empty() || normal.is_absolute() || *normal.begin() == ".." || normal.generic_string() != path) {
            error = name + ": must be a plain relative path inside the archive";
            return false;
        }
        if (!fitsReader(name, path, kTextFieldSize, error)) return false;
        if (path.rfind(kSpecialBlockPrefix, 0) == 0) {
            error = name + ": begins with \"" + kSpecialBlockPrefix + "\", which the launcher reserves";
            return false;
        }
        // A pack200 entry may not share its archive path with a file from the folder walk.
        if (files.count(path)) {
            error = name + ": the folder holds a file of that path too";
            return false;
        }
        if (!fileSizeFits(name, source, error)) return false;
        if (!startsWith(source, std::string(kPack200Magic, kPack200MagicLength))) {
            error = name + ": " + source + " is not a pack200 stream (it must begin with CA FE D0 0D)";
            return false;
        }
    }
    return true;
}

bool checkLaunchFile(const std::string& folder, std::string& error) {
    // The launch file must sit directly in the updater folder.
    const std::string path = folder + "/RavelkitLaunch";
    // isRegularFile runs before fopen so a folder with that name is refused as missing rather than
    // opened.
    FilePtr f(isRegularFile(path) ? fopen(path.c_str(), "rb") : nullptr);
    if (!f) {
        error = "updater.folder: no launch file " + path;
        return false;
    }
    LaunchFile launch;
    std::string why;
    // readLaunchFile's reason is kept in why and appended to the message.
    if (!readLaunchFile(f.get(), launch, why)) {
        error = "updater.folder: the launch file " + path + " is refused: " + why;
        return false;
    }
    if (launch.mainClass.empty()) {
        error = "updater.folder: the launch file " + path + " names no main class";
        return false;
    }
    return true;
}

// A folder and the pack200 jars named from it ("<part>.folder",
// "<part>.pack200"); files receives the folder's files.
bool checkPackedSource(const std::string& part, const ArchiveSource& source, std::set<std::string>& files,
                       std::string& error) {
    // files is cleared so each part's collision test sees only its own folder's files.
    files.clear();
    return checkFolder(part + ".folder", source.folder, files, error) &&
           checkPack200(part + ".pack200", source.pack200, files, error);
}

// The updater folder is always checked; the runtime only when runtime.version is set and the app
// only when app.version is set. files is reused and filled by each check in turn.
bool checkArchives(const Manifest& m, std::string& error) {
    std::set<std::string> files;
    if (!checkFolder("updater.folder", m.updater.folder, files, error) ||
        !checkLaunchFile(m.updater.folder, error))
        return false;
    if (!m.jreVersion.empty()) {
        if (!checkPackedSource("runtime", m.runtime, files, error)) return false;
        // files holds paths relative to the runtime folder, so this tests the folder's own
        // bin/java.
        if (!files.count("bin/java")) {
            error = "runtime.folder: " + m.runtime.folder + " has no bin/java";
            return false;
        }
        // The launcher takes a folder for a runtime only when bin holds both
        // tools; unpack200 also unpacks the runtime's own packed jars, which
        // the archive delivers after it.
        if (!files.count("bin/unpack200")) {
            error = "runtime.folder: " + m.runtime.folder + " has no bin/unpack200 " + kNoUnpack200Hint;
            return false;
        }
    }
    if (!m.appVersion.empty() && !checkPackedSource("app", m.app, files, error)) return false;
    return true;
}

// The launch properties the launcher builds before it adds a launch's own:
// each text with its NUL (an empty one as the 04 byte), the two closing NULs.
size_t propertiesBytes(const Manifest& m, const std::string& publicKeyAllowance) {
    // total starts at 2 for the two closing NULs. Each text adds prefix, name, one byte after the
    // name, at least one value byte and its NUL; for prefix "p.", name "x" and an empty value that
    // is 2+1+1+1+1 = 6.
    size_t total = 2;
    auto add = [&total](const std::string& prefix, const std::string& name, const std::string& value) {
        total += prefix.size() + name.size() + 1 + std::max<size_t>(value.size(), 1) + 1;
    };
    for (const auto& [name, value] : m.params) add(kDynamicPropertyPrefix, name, value);
    // The values of kStaticPropertyNames, in its order.
    const std::string values[kStaticPropertyCount] = {
        m.updateUrl, m.installType, m.minSplashMs,      publicKeyAllowance,    "0",   m.appName,
        m.appVersion, m.guVersion,  m.silentParameter, m.requiredJavaVersion, "true",
    };
    for (size_t i = 0; i < kStaticPropertyCount; ++i) add(kStaticPropertyPrefix, kStaticPropertyNames[i], values[i]);
    return total;
}

bool checkParams(const Manifest& m, std::string& error) {
    // block starts with the pair count's digits plus one byte, then each pair adds name, value and
    // two bytes. m.params always holds jre_name first, so with jre_name "jre" only, block is 2 + 8
    // + 3 + 2 = 15.
    size_t block = std::to_string(m.params.size()).size() + 1;
    for (const auto& [name, value] : m.params) {
        const std::string field = "params." + name;
        if (name.empty()) {
            error = "params: a pair has an empty name";
            return false;
        }
        // The name in the label is cut to 40 characters to keep the message short; the full name
        // is still checked.
        if (!fitsReader("params name " + name.substr(0, 40), name, kParamNameSize, error) ||
            !fitsReader(field, value, kParamValueSize, error))
            return false;
        block += name.size() + value.size() + 2;
    }
    if (block > kParamsBlockSize) {
        error = "params: the pairs need " + std::to_string(block) + " bytes, the Params block holds " +
                std::to_string(kParamsBlockSize);
        return false;
    }
    // Room for the largest key text the Tail allows, so the check does not
    // depend on the key file.
    const size_t props = propertiesBytes(m, std::string(kPublicKeyFieldSize - 2, 'x'));
    if (props > kPropsCapacity) {
        error = "params: the launch properties would need " + std::to_string(props) +
                " bytes, the launcher holds " + std::to_string(kPropsCapacity);
        return false;
    }
    return true;
}

// start must already be lowercase, since only text is lowered.
bool startsWithIgnoringCase(const std::string& text, const std::string& start) {
    if (text.size() < start.size()) return false;
    for (size_t i = 0; i < start.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != start[i]) return false;
    return true;
}

// Empty (no update server), "D" (the Params pair "update_url" decides) or
// the address the launcher appends file names to.
bool checkUpdateUrl(const std::string& url, std::string& error) {
    if (url.empty() || url == kDynamicUpdateUrlMark) return true;
    size_t host = 0;
    for (const char* scheme : {"http://", "https://"})
        if (startsWithIgnoringCase(url, scheme)) host = std::string(scheme).size();
    if (host == 0 || url.size() <= host + 1 || url[host] == '/' || url.back() != '/') {
        error = "install.update_url: \"" + url + "\" must be an http:// or https:// URL ending in \"/\"";
        return false;
    }
    return true;
}

bool checkTexts(const Manifest& m, std::string& error) {
    // The checks run in this order and the first failure's message is kept.
    if (!isPlainName("app.name", m.appName, error) || !isPlainName("runtime.name", m.runtimeName, error) ||
        !checkVersion("app.version", m.appVersion, false, error) ||
        !checkVersion("updater.version", m.guVersion, true, error) ||
        !checkVersion("runtime.version", m.jreVersion, false, error) ||
        !fitsReader("runtime.required_java_version", m.requiredJavaVersion, kTextFieldSize, error) ||
        !fitsReader("install.update_url", m.updateUrl, kUpdateUrlFieldSize, error) ||
        !checkUpdateUrl(m.updateUrl, error) ||
        !fitsReader("install.silent_parameter", m.silentParameter, kTextFieldSize, error))
        return false;
    // Only these three install types are accepted; readSections sets perm_user when the key is
    // absent.
    if (m.installType != "perm_user" && m.installType != "perm_all" && m.installType != "temporary") {
        error = "install.type: \"" + m.installType + "\" must be perm_user, perm_all or temporary";
        return false;
    }
    // isVersionNumber is used here as a digits-and-range test for the splash time.
    if (!m.minSplashMs.empty() && !isVersionNumber(m.minSplashMs)) {
        error = "splash.min_ms: must be a whole number from 0 to " + std::to_string(kMaxFieldNumber);
        return false;
    }
    // The longest top-level entry name must fit the launcher's path reader.
    const std::string longest = "Ravelkit-" + m.appName + "-" + m.appVersion + "-archive.p2.l2";
    // Both the app and the runtime names are tested, though either failure is reported under
    // app.name.
    if (longest.size() > kTextFieldSize - 2 ||
        ("Ravelkit-" + m.runtimeName + "-" + m.jreVersion + "-archive.p2.l2").size() > kTextFieldSize - 2) {
        error = "app.name: the archive entry names built from the names would be longer than the launcher reads";
        return false;
    }
    return true;
}

bool checkFolders(const Manifest& m, std::string& error) {
    const struct {
        const char* field;
        const std::string& version;
        const ArchiveSource& source;
        const char* versionField;
    } parts[] = {{"app.folder", m.appVersion, m.app, "app.version"},
                 {"runtime.folder", m.jreVersion, m.runtime, "runtime.version"}};
    for (const auto& p : parts) {
        // A version and its folder must be given together or not at all.
        if (p.version.empty() != p.source.folder.empty()) {
            error = p.version.empty() ? std::string(p.field) + ": given without " + p.versionField
                                      : std::string(p.field) + ": missing (" + p.versionField + " is set)";
            return false;
        }
        if (p.version.empty() && !p.source.pack200.empty()) {
            // std::string(field, length) keeps the part before the dot, so "app.folder" gives
            // "app".
            error = std::string(p.field, std::string(p.field).find('.')) + ".pack200: given without " + p.versionField;
            return false;
        }
    }
    // Required keys given as "" pass readSections but resolve to an empty path, so these emptiness
    // tests catch them.
    if (m.updater.folder.empty()) {
        error = "updater.folder: missing";
        return false;
    }
    // The splash picture must exist, be a regular file within the entry size, and start with the
    // PNG signature.
    if (!fileSizeFits("splash.picture", m.splashPicture, error)) return false;
    if (!startsWith(m.splashPicture, "\x89PNG\r\n\x1a\n")) {
        error = "splash.picture: " + m.splashPicture + " is not a PNG picture";
        return false;
    }
    // The key file is only tested for emptiness here; it is not opened.
    if (m.keyFile.empty()) {
        error = "signing.key: missing";
        return false;
    }
    return true;
}

bool readSections(const toml::table& root, const fs::path& base, Manifest& m, std::string& error) {
    // Unknown sections and non-table values are refused before any Section reads them, so as_table
    // below returns null only for absent sections.
    for (const auto& [key, value] : root) {
        static const Keys known = {"app", "updater", "runtime", "install", "splash", "signing", "params"};
        if (!known.count(std::string(key.str()))) {
            error = std::string(key.str()) + ": unknown section";
            return false;
        }
        if (!value.is_table()) {
            error = std::string(key.str()) + ": must be a section ([" + std::string(key.str()) + "])";
            return false;
        }
    }
    Section app(root["app"].as_table(), "app"), updater(root["updater"].as_table(), "updater"),
        runtime(root["runtime"].as_table(), "runtime"), install(root["install"].as_table(), "install"),
        splash(root["splash"].as_table(), "splash"), signing(root["signing"].as_table(), "signing");
    std::string appFolder, updaterFolder, runtimeFolder, picture, key;
    std::map<std::string, std::string> appPacked, runtimePacked, params;
    // Defaults are set before reading because text and count leave out unchanged when the key is
    // absent.
    m.installType = "perm_user";
    m.minSplashMs = "0";
    // The && chain stops at the first failing reader, so error holds only that message.
    const bool read =
        app.text("name", m.appName, error, true) && app.text("version", m.appVersion, error) &&
        app.text("folder", appFolder, error) && app.textTable("pack200", appPacked, error) &&
        updater.text("version", m.guVersion, error, true) && updater.text("folder", updaterFolder, error, true) &&
        runtime.text("name", m.runtimeName, error, true) && runtime.text("version", m.jreVersion, error) &&
        runtime.text("folder", runtimeFolder, error) && runtime.textTable("pack200", runtimePacked, error) &&
        runtime.text("required_java_version", m.requiredJavaVersion, error) &&
        install.text("type", m.installType, error) && install.text("update_url", m.updateUrl, error) &&
        install.text("silent_parameter", m.silentParameter, error) &&
        splash.text("picture", picture, error, true) && splash.count("min_ms", m.minSplashMs, error) &&
        splash.flag("can_override", m.canOverrideSplash, error) && signing.text("key", key, error, true);
    if (!read) return false;
    // params is left out here because any name is allowed in it.
    for (const Section* s : {&app, &updater, &runtime, &install, &splash, &signing})
        if (!s->noOtherKeys(error)) return false;
    Section paramSection(root["params"].as_table(), "params");
    if (paramSection.present()) {
        // Each params value must be a string; names are collected into a std::map, so they come
        // out sorted.
        for (const auto& [name, value] : *root["params"].as_table()) {
            if (!value.is_string()) {
                error = "params." + std::string(name.str()) + ": must be a text in double quotes";
                return false;
            }
            params[std::string(name.str())] = value.as_string()->get();
        }
    }
    // jre_name is reserved because it is always filled from runtime.name below.
    if (params.count("jre_name")) {
        error = "params.jre_name: set runtime.name instead";
        return false;
    }
    // The pack200 maps start empty and are filled with resolved source files; their keys, the
    // archive paths, are kept exactly as written.
    m.app = {resolve(base, appFolder), {}};
    m.updater = {resolve(base, updaterFolder), {}};
    m.runtime = {resolve(base, runtimeFolder), {}};
    for (const auto& [path, file] : appPacked) m.app.pack200[path] = resolve(base, file);
    for (const auto& [path, file] : runtimePacked) m.runtime.pack200[path] = resolve(base, file);
    m.splashPicture = resolve(base, picture);
    m.keyFile = resolve(base, key);
    // jre_name always comes first, followed by the manifest's pairs in sorted name order.
    m.params = {{"jre_name", m.runtimeName}};
    m.params.insert(m.params.end(), params.begin(), params.end());
    return true;
}

}  // namespace

bool isVersionNumber(const std::string& text) {
    // Only up to 40 decimal digits are accepted, and empty text is refused.
    if (text.empty() || text.size() > 40 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const size_t first = text.find_first_not_of('0');
    // Text of only zeros, such as "000", is zero and passes.
    if (first == std::string::npos) return true;
    const std::string digits = text.substr(first);
    // After leading zeros are dropped, fewer than ten digits always pass; ten digits are compared
    // as text with kMaxFieldNumber's digits, which orders equal-length digit strings like numbers.
    // For example "0007" becomes "7" and passes.
    return digits.size() < 10 || (digits.size() == 10 && digits <= std::to_string(kMaxFieldNumber));
}

bool checkManifest(const Manifest& m, std::string& error) {
    // The text and params checks need no disk access; the folder and archive checks read the files
    // named by the manifest.
    return checkTexts(m, error) && checkParams(m, error) && checkFolders(m, error) && checkArchives(m, error);
}

// True when a runtime version is set or an update URL is given.
bool hasRuntimeSource(const Manifest& m) { return !m.jreVersion.empty() || !m.updateUrl.empty(); }

bool loadManifest(const std::string& path, Manifest& out, std::string& error) {
    // isMissing is asked first so a nonexistent manifest gets a different message from one that is
    // not a regular file.
    if (isMissing(path)) {
        error = path + " does not exist";
        return false;
    }
    if (!isRegularFile(path)) {
        error = "cannot read the manifest " + path;
        return false;
    }
    toml::table root;
    try {
        root = toml::parse_file(path);
    } catch (const toml::parse_error& e) {
        // Parse errors are reported as path:line:column followed by the parser's description.
        const auto& where = e.source().begin;
        error = path + ":" + std::to_string(where.line) + ":" + std::to_string(where.column) + ": " +
                std::string(e.description());
        return false;
    }
    // The base is the absolute folder of the manifest, so relative paths in it resolve from there,
    // not from the working folder.
    const fs::path base = fs::absolute(path).parent_path();
    Manifest m;
    // out is left untouched when reading or checking fails.
    if (!readSections(root, base, m, error) || !checkManifest(m, error)) return false;
    out = std::move(m);
    return true;
}

}  // namespace ravel::pack
