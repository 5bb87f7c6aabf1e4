// `cmake --install --prefix P` (into a staging DESTDIR) gives units that run the
// program under P and read the configuration where P puts it, whatever prefix the
// build was configured with.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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
        movratest::ChildProcess install;
        movratest::ChildOptions options;
        options.stdinFromDevNull = true;
        options.mergeStderr = true;
        // DESTDIR keeps every file inside the test's own directory.
        options.extraEnv = {"DESTDIR=" + stage.path().string()};
        ASSERT_TRUE(install.Start(MOVRA_CMAKE_COMMAND,
                                  {"--install", MOVRA_BUILD_DIR, "--component", "program", "--prefix", c.prefix},
                                  options))
            << install.error();
        while (install.ReadLine(60s)) {
        }
        const auto status = install.Wait(60s);
        ASSERT_TRUE(status && status->Success()) << install.Transcript();

        const fs::path root = stage.path();
        EXPECT_TRUE(fs::exists(root / (c.prefix.substr(1) + "/bin/MovraClientDemo"))) << c.prefix;
        EXPECT_TRUE(fs::exists(root / (c.configDir.substr(1) + "/config.json"))) << c.prefix;
        const std::string plain =
            movratest::ReadFileBytes(root / (c.unitDir.substr(1) + "/movraclientdemo.service"));
        const std::string templated =
            movratest::ReadFileBytes(root / (c.unitDir.substr(1) + "/movraclientdemo@.service"));
        const std::string execStart = "\nExecStart=" + c.prefix + "/bin/MovraClientDemo --headless --keep-days ${MOVRA_KEEP_DAYS}\n";
        EXPECT_TRUE(Contains(plain, execStart)) << plain;
        EXPECT_TRUE(Contains(templated, execStart)) << templated;
        EXPECT_TRUE(Contains(plain, "\nExecStartPre=/bin/ln -sfn " + c.configDir + "/config.json config.json\n")) << plain;
        EXPECT_TRUE(Contains(templated, "\nExecStartPre=/bin/ln -sfn " + c.configDir + "/%i.json config.json\n"))
            << templated;
        EXPECT_TRUE(Contains(plain, "\nWorkingDirectory=/var/lib/movraclientdemo\n")) << plain;
        EXPECT_TRUE(Contains(templated, "\nStateDirectory=movraclientdemo-%i\n")) << templated;
        EXPECT_TRUE(Contains(templated, "\nWorkingDirectory=/var/lib/movraclientdemo-%i\n")) << templated;
        EXPECT_TRUE(Contains(plain, "\nEnvironment=MOVRA_KEEP_DAYS=0\n")) << plain;
        EXPECT_FALSE(Contains(plain + templated, "_DIR@")) << "a placeholder left over";
    }
}

} // namespace
