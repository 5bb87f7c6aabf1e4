// `cmake --install --prefix P` (into a staging DESTDIR) gives units that run the
// service under P and read the configuration where P puts it, whatever prefix the
// build was configured with. The Debian packages CPack makes from this build split
// the files so that the service installs without the window stack.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/childprocess.h"
#include "support/tempdir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Runs a program to its end and returns its output (standard error with it); nothing,
// with the output as a test failure, when it could not run or did not succeed.
std::optional<std::string> RunToEnd(const std::string &program, const std::vector<std::string> &args,
                                    const std::vector<std::string> &extraEnv = {})
{
    movratest::ChildProcess child;
    movratest::ChildOptions options;
    options.stdinFromDevNull = true;
    options.mergeStderr = true;
    options.extraEnv = extraEnv;
    if (!child.Start(program, args, options)) {
        ADD_FAILURE() << program << ": " << child.error();
        return std::nullopt;
    }
    while (child.ReadLine(120s)) {
    }
    const auto status = child.Wait(120s);
    if (!status || !status->Success()) {
        ADD_FAILURE() << program << " failed:\n" << child.Transcript();
        return std::nullopt;
    }
    return child.Transcript();
}

TEST(InstallPrefix, UnitsAndConfigurationFollowThePrefixGivenAtInstallTime)
{
    struct Case {
        std::string prefix, unitDir, configDir;
    } cases[] = {
        {"/opt/x", "/opt/x/lib/systemd/system", "/etc/opt/x/movraclientdemo"},
        {"/usr/local", "/usr/local/lib/systemd/system", "/usr/local/etc/movraclientdemo"},
        {"/usr", "/lib/systemd/system", "/etc/movraclientdemo"},
    };
    for (const Case &c : cases) {
        const movratest::TempDir stage(false);
        // DESTDIR keeps every file inside the test's own directory.
        for (const char *component : {"library", "service", "program"})
            ASSERT_TRUE(RunToEnd(MOVRA_CMAKE_COMMAND,
                                 {"--install", MOVRA_BUILD_DIR, "--component", component, "--prefix", c.prefix},
                                 {"DESTDIR=" + stage.path().string()}))
                << c.prefix << " " << component;

        const fs::path root = stage.path();
        const fs::path bin = root / (c.prefix.substr(1) + "/bin");
        EXPECT_TRUE(fs::exists(bin / "MovraClientDemo")) << c.prefix;
        // The service runs from where it was installed, with the library installed beside it.
        const auto version = RunToEnd((bin / "movra-service").string(), {"--version"});
        EXPECT_TRUE(version && version->rfind("MovraClientDemo ", 0) == 0) << c.prefix;
        EXPECT_TRUE(fs::exists(root / (c.configDir.substr(1) + "/config.json"))) << c.prefix;
        const std::string plain = movratest::ReadFileBytes(root / (c.unitDir.substr(1) + "/movraclientdemo.service"));
        const std::string templated =
            movratest::ReadFileBytes(root / (c.unitDir.substr(1) + "/movraclientdemo@.service"));
        const std::string execStart = "\nExecStart=" + c.prefix +
                                      "/bin/movra-service --require-config --keep-days ${MOVRA_KEEP_DAYS} "
                                      "--metrics=${MOVRA_METRICS}\n";
        EXPECT_TRUE(Contains(plain, execStart)) << plain;
        EXPECT_TRUE(Contains(templated, execStart)) << templated;
        // The configuration is a credential, linked from the credentials' directory.
        for (const std::string *unit : {&plain, &templated})
            EXPECT_TRUE(Contains(*unit, "\nExecStartPre=/bin/ln -sfn %d/config.json config.json\n")) << *unit;
        EXPECT_TRUE(Contains(plain, "\nLoadCredential=config.json:" + c.configDir + "/config.json\n")) << plain;
        EXPECT_TRUE(Contains(templated, "\nLoadCredential=config.json:" + c.configDir + "/%i.json\n")) << templated;
        // Root's alone: it may hold a token.
        const fs::path config = root / (c.configDir.substr(1) + "/config.json");
        EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << c.prefix;
        EXPECT_TRUE(Contains(plain, "\nWorkingDirectory=/var/lib/movraclientdemo\n")) << plain;
        EXPECT_TRUE(Contains(templated, "\nStateDirectory=movraclientdemo-%i\n")) << templated;
        EXPECT_TRUE(Contains(templated, "\nWorkingDirectory=/var/lib/movraclientdemo-%i\n")) << templated;
        EXPECT_TRUE(Contains(plain, "\nEnvironment=MOVRA_KEEP_DAYS=0\n")) << plain;
        const std::string documentation =
            "\nDocumentation=man:movra-service(1) file:" + c.prefix + "/share/doc/movraclientdemo-service/admin.md\n";
        EXPECT_TRUE(Contains(plain, documentation)) << plain;
        EXPECT_TRUE(Contains(templated, documentation)) << templated;
        for (const char *page : {"README.md", "admin.md", "configuration.md", "receiver.md"})
            EXPECT_TRUE(fs::exists(root / (c.prefix.substr(1) + "/share/doc/movraclientdemo-service/" + page))) << page;
        EXPECT_FALSE(Contains(plain + templated, "_DIR@")) << "a placeholder left over";
    }
}

// Both units as installed, rated by systemd-analyze as an administrator would rate
// them: the sandbox keeps the exposure at 2.0 or below (the template as an instance).
TEST(Units, ExposureIsAtMostTwoInSystemdAnalyzeSecurity)
{
    if (std::string(MOVRA_SYSTEMD_ANALYZE).empty())
        GTEST_SKIP() << "needs systemd-analyze (Debian package systemd)";
    const movratest::TempDir stage(false);
    ASSERT_TRUE(RunToEnd(MOVRA_CMAKE_COMMAND, {"--install", MOVRA_BUILD_DIR, "--component", "service", "--prefix", "/usr"},
                         {"DESTDIR=" + stage.path().string()}));
    const fs::path units = stage.path() / "lib/systemd/system";
    // An instance's file, named as systemd names it.
    fs::copy_file(units / "movraclientdemo@.service", stage.path() / "movraclientdemo@site1.service");
    for (const fs::path &unit : {units / "movraclientdemo.service", stage.path() / "movraclientdemo@site1.service"}) {
        const auto rating = RunToEnd(MOVRA_SYSTEMD_ANALYZE, {"security", "--offline=true", "--no-pager", unit.string()});
        ASSERT_TRUE(rating);
        std::smatch overall;
        ASSERT_TRUE(std::regex_search(*rating, overall, std::regex(R"(Overall exposure level for \S+: ([0-9.]+))")))
            << *rating;
        EXPECT_LE(std::stod(overall[1]), 2.0) << *rating;
    }
}

// One package as CPack made it, unpacked.
struct UnpackedPackage {
    std::string depends, breaks, replaces, conffiles;
    std::set<std::string> files; // "/usr/bin/..." for each file and link
    fs::path root;
};

// The Debian packages CPack makes from this build (scripts/package.sh makes them the
// same way from a build of its own): files, dependencies and conffiles of each. The
// service must install without any widget, GUI, font or X package, and no file may
// be in two packages (dpkg refuses the second).
TEST(Packages, TheServiceInstallsWithoutTheWindowStack)
{
    if (std::string(MOVRA_DPKG_DEB).empty() || std::string(MOVRA_DPKG_SHLIBDEPS).empty() ||
        std::string(MOVRA_FILE_COMMAND).empty())
        GTEST_SKIP() << "needs dpkg-deb, dpkg-shlibdeps and file (packages dpkg, dpkg-dev, file)";
    const movratest::TempDir out(false);
    // What the packages hold is built already (the test depends on it). CPack would
    // first build the whole tree (the Makefile generator's preinstall target, which
    // needs all); named with the Ninja generator, which has no such target, it only
    // installs and packs.
    ASSERT_TRUE(
        RunToEnd(MOVRA_CPACK_COMMAND, {"-G", "DEB", "--config", std::string(MOVRA_BUILD_DIR) + "/CPackConfig.cmake",
                                       "-B", out.path().string(), "-D", "CPACK_CMAKE_GENERATOR=Ninja"}));

    const std::string version = MOVRA_VERSION;
    std::map<std::string, UnpackedPackage> packages;
    for (const char *name :
         {"libmovraclient1", "movraclientdemo-service", "movraclientdemo", "movraclientdemo-tools"}) {
        fs::path deb; // NAME_VERSION_ARCHITECTURE.deb
        for (const auto &entry : fs::directory_iterator(out.path()))
            if (entry.path().filename().string().rfind(std::string(name) + "_" + version + "_", 0) == 0)
                deb = entry.path();
        ASSERT_FALSE(deb.empty()) << name;
        UnpackedPackage &package = packages[name];
        package.root = out.path() / "unpacked" / name;
        const fs::path control = out.path() / "control" / name;
        fs::create_directories(package.root.parent_path());
        fs::create_directories(control.parent_path());
        ASSERT_TRUE(RunToEnd(MOVRA_DPKG_DEB, {"-x", deb.string(), package.root.string()}));
        ASSERT_TRUE(RunToEnd(MOVRA_DPKG_DEB, {"-e", deb.string(), control.string()}));
        package.depends = RunToEnd(MOVRA_DPKG_DEB, {"-f", deb.string(), "Depends"}).value_or("");
        package.breaks = RunToEnd(MOVRA_DPKG_DEB, {"-f", deb.string(), "Breaks"}).value_or("");
        package.replaces = RunToEnd(MOVRA_DPKG_DEB, {"-f", deb.string(), "Replaces"}).value_or("");
        package.conffiles = movratest::ReadFileBytes(control / "conffiles");
        for (const auto &entry : fs::recursive_directory_iterator(package.root))
            if (!entry.is_directory() || entry.is_symlink())
                package.files.insert("/" + fs::relative(entry.path(), package.root).string());
    }

    struct Case {
        std::string package;
        std::vector<std::string> files, depends;
        std::string conffiles;
    } cases[] = {
        {"movraclientdemo-service",
         {"/usr/bin/movra-service", "/lib/systemd/system/movraclientdemo.service",
          "/lib/systemd/system/movraclientdemo@.service", "/etc/movraclientdemo/config.json",
          "/usr/share/man/man1/movra-service.1.gz", "/usr/share/doc/movraclientdemo-service/README.md",
          "/usr/share/doc/movraclientdemo-service/copyright", "/usr/share/doc/movraclientdemo-service/changelog.gz"},
         {"libmovraclient1 (= " + version + ")", "libcurl4 (>= 7.85.0)", "libqt6core6", "libsystemd0"},
         "/etc/movraclientdemo/config.json\n"},
        {"movraclientdemo",
         {"/usr/bin/MovraClientDemo", "/usr/share/man/man1/MovraClientDemo.1.gz",
          "/usr/share/doc/movraclientdemo/copyright", "/usr/share/doc/movraclientdemo/changelog.gz",
          "/usr/share/doc/movraclientdemo/operator.md"},
         {"movraclientdemo-service (= " + version + ")", "fonts-wqy-microhei", "libcurl4 (>= 7.85.0)",
          "libqt6widgets6"},
         ""},
    };
    for (const Case &c : cases) {
        const UnpackedPackage &package = packages[c.package];
        for (const std::string &file : c.files)
            EXPECT_EQ(package.files.count(file), 1u) << c.package << " lacks " << file;
        for (const std::string &dependency : c.depends)
            EXPECT_TRUE(Contains(package.depends, dependency)) << c.package << ": " << package.depends;
        EXPECT_EQ(package.conffiles, c.conffiles) << c.package;
    }

    const UnpackedPackage &service = packages["movraclientdemo-service"];
    // The configuration is root's alone in the package too.
    EXPECT_EQ(fs::status(service.root / "etc/movraclientdemo/config.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::regex windowStack(
        R"((^|[ ,|])(libqt6(gui|widgets|opengl|xcbqpa|dbus)|libx11|libxcb|libxkbcommon|libfontconfig|libfreetype|libharfbuzz|libgl1|libglx|libegl|libopengl|fonts-))");
    EXPECT_FALSE(std::regex_search(service.depends, windowStack)) << service.depends;
    // An upgrade from the movraclientdemo that held the units and the configuration.
    EXPECT_EQ(service.breaks, "movraclientdemo (<< 1.1.0~)\n");
    EXPECT_EQ(service.replaces, "movraclientdemo (<< 1.1.0~)\n");
    const std::string unit = movratest::ReadFileBytes(service.root / "lib/systemd/system/movraclientdemo.service");
    EXPECT_TRUE(Contains(unit, "\nExecStart=/usr/bin/movra-service --require-config --keep-days ${MOVRA_KEEP_DAYS} "
                               "--metrics=${MOVRA_METRICS}\n"))
        << unit;
    EXPECT_TRUE(Contains(unit, "\nLoadCredential=config.json:/etc/movraclientdemo/config.json\n")) << unit;

    std::map<std::string, std::string> owner;
    for (const auto &[name, package] : packages)
        for (const std::string &file : package.files) {
            const auto [it, first] = owner.emplace(file, name);
            EXPECT_TRUE(first) << file << " is in " << it->second << " and " << name;
        }
}

} // namespace
