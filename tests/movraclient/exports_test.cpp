// The built library offers exactly the eight calls and the three optional custody calls,
// so any library with the same eight can replace it (the program finds the optional
// ones missing and does without), and it needs cJSON as a shared library rather than
// carrying a copy.
// Read straight from the ELF dynamic symbol table and dynamic section of the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// Parses the built library as raw ELF bytes and compares its symbols, dependencies and soname with
// fixed expectations. LibraryPath picks the file, ReadDynamicInfo loads it whole and walks its
// section table with ReadAt and StringAt, and the two tests judge the DynamicInfo that comes back.
// A file that can't be parsed returns with problem set and the other members empty, so both tests
// check problem first.
struct DynamicInfo {
    std::set<std::string> exported; // defined, global or weak, not hidden
    std::vector<std::string> needed;
    std::string soname;
    std::string problem;
};

// Copies the bytes out with memcpy, because an offset in the file need not be aligned for T. On
// false, out keeps its old value.
template <typename T>
bool ReadAt(const std::string &file, std::size_t offset, T &out)
{
    // The offset is tested first because the subtraction is unsigned: offset 120 in a 100-byte
    // file would wrap to a huge remainder and pass the size test.
    if (offset > file.size() || file.size() - offset < sizeof(T))
        return false;
    std::memcpy(&out, file.data() + offset, sizeof(T));
    return true;
}

// The index counts from the start of the string table, not of the file. An index outside the table
// or the file gives an empty string.
std::string StringAt(const std::string &file, const Elf64_Shdr &table, std::size_t index)
{
    const std::size_t at = table.sh_offset + index;
    if (index >= table.sh_size || at >= file.size())
        return {};
    // strnlen stops at the end of the file, so a name without its terminating NUL is cut there
    // instead of read past the buffer.
    return std::string(file.c_str() + at, strnlen(file.c_str() + at, file.size() - at));
}

DynamicInfo ReadDynamicInfo(const std::string &path)
{
    DynamicInfo info;
    std::ifstream in(path, std::ios::binary);
    // A file that can't be opened gives an empty string, which the header check below then reports
    // as not being ELF.
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Elf64_Ehdr header{};
    if (!ReadAt(file, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64) {
        info.problem = path + " is not a 64-bit ELF file";
        return info;
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (!ReadAt(file, header.e_shoff + i * header.e_shentsize, sections[i])) {
            info.problem = "section table cut short";
            return info;
        }
    }
    for (const Elf64_Shdr &section : sections) {
        // For the two section types read below, sh_link is the index of the string table that
        // holds their names.
        if (section.sh_link >= sections.size())
            continue;
        const Elf64_Shdr &strings = sections[section.sh_link];
        if (section.sh_type == SHT_DYNSYM) {
            // Starts at the second entry, since the first symbol of an ELF symbol table is a
            // reserved null one. With 24-byte entries in a 72-byte section it reads at 24 and 48.
            for (std::size_t at = section.sh_entsize; at + section.sh_entsize <= section.sh_size;
                 at += section.sh_entsize) {
                Elf64_Sym symbol{};
                if (!ReadAt(file, section.sh_offset + at, symbol))
                    break;
                const unsigned bind = ELF64_ST_BIND(symbol.st_info);
                const bool visible = ELF64_ST_VISIBILITY(symbol.st_other) == STV_DEFAULT ||
                                     ELF64_ST_VISIBILITY(symbol.st_other) == STV_PROTECTED;
                // An undefined symbol is one the library imports, such as a cJSON function, so it
                // doesn't count as exported.
                if (symbol.st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK) && visible)
                    info.exported.insert(StringAt(file, strings, symbol.st_name));
            }
        } else if (section.sh_type == SHT_DYNAMIC) {
            for (std::size_t at = 0; at + sizeof(Elf64_Dyn) <= section.sh_size; at += sizeof(Elf64_Dyn)) {
                Elf64_Dyn entry{};
                // DT_NULL ends the dynamic array; entries after it in the section are padding.
                if (!ReadAt(file, section.sh_offset + at, entry) || entry.d_tag == DT_NULL)
                    break;
                if (entry.d_tag == DT_NEEDED)
                    info.needed.push_back(StringAt(file, strings, entry.d_un.d_val));
                else if (entry.d_tag == DT_SONAME)
                    info.soname = StringAt(file, strings, entry.d_un.d_val);
            }
        }
    }
    return info;
}

std::string LibraryPath()
{
    // Without the variable the path is lib/libMovraClient.so, relative to the working directory of
    // the test run.
    const char *dir = std::getenv("MOVRA_LIB_DIR");
    return std::string(dir != nullptr ? dir : "lib") + "/libMovraClient.so";
}

TEST(ExportsTest, OnlyTheEightCallsAndTheOptionalOnesAreExported)
{
    const DynamicInfo info = ReadDynamicInfo(LibraryPath());
    ASSERT_EQ(info.problem, "");
    const std::set<std::string> expected{
        "tarq_zavik_client_init",
        "tarq_zavik_client_connect",
        "tarq_zavik_client_set_export_type",
        "tarq_zavik_client_get_machine_areainfo",
        "tarq_zavik_client_operate_place",
        "tarq_zavik_client_operate_remove",
        "tarq_zavik_client_disconnect",
        "tarq_zavik_client_uninit",
        // Optional: which host, message and link a delivery is, and acknowledging it.
        "tarq_zavik_client_get_message_origin",
        "tarq_zavik_client_get_message_link",
        "tarq_zavik_client_set_ack_mode",
        "tarq_zavik_client_acknowledge",
    };
    // Comparing whole sets fails on an extra export as well as on a missing call.
    EXPECT_EQ(info.exported, expected);
}

TEST(ExportsTest, SharedCjsonAndVersionedName)
{
    const DynamicInfo info = ReadDynamicInfo(LibraryPath());
    ASSERT_EQ(info.problem, "");
    bool cjson = false;
    // rfind with position 0 matches just at the start of the name, so libcjson.so.1 is accepted
    // too.
    for (const std::string &name : info.needed)
        cjson = cjson || name.rfind("libcjson.so", 0) == 0;
    EXPECT_TRUE(cjson) << "cJSON is linked as a shared library";
    EXPECT_EQ(info.soname, "libMovraClient.so.1");
}

} // namespace
