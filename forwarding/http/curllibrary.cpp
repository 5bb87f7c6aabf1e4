#include "forwarding/http/curllibrary.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <dlfcn.h>

namespace movra {

namespace {

struct Loaded {
    std::unique_ptr<CurlLibrary> library; // null when it could not be loaded
    std::string whyNot;
};

std::mutex g_mutex; // guards the three below; a leaf lock (dlopen only under it)
std::map<std::string, Loaded> g_loaded; // by soname; never unloaded
std::string g_sonameForTesting;
const CurlLibrary *g_libraryForTesting = nullptr;

// Looks `name` up; the first name that is missing is kept in `missing`.
template <typename Function>
void Find(void *handle, const char *name, Function &function, std::string &missing)
{
    function = reinterpret_cast<Function>(dlsym(handle, name));
    if (!function && missing.empty())
        missing = name;
}

Loaded Load(const std::string &soname)
{
    Loaded result;
    // Local: its symbols stay out of the program's global scope, which keeps every
    // later lookup by the other libraries as short as before it was loaded.
    void *handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *error = dlerror();
        result.whyNot = "cannot load libcurl: " + std::string(error ? error : soname.c_str());
        return result;
    }
    auto library = std::make_unique<CurlLibrary>();
    CurlLibrary &l = *library;
    std::string missing;
    Find(handle, "curl_global_init", l.global_init, missing);
    Find(handle, "curl_global_cleanup", l.global_cleanup, missing);
    Find(handle, "curl_easy_init", l.easy_init, missing);
    Find(handle, "curl_easy_setopt", l.easy_setopt, missing);
    Find(handle, "curl_easy_perform", l.easy_perform, missing);
    Find(handle, "curl_easy_getinfo", l.easy_getinfo, missing);
    Find(handle, "curl_easy_cleanup", l.easy_cleanup, missing);
    Find(handle, "curl_easy_strerror", l.easy_strerror, missing);
    Find(handle, "curl_slist_append", l.slist_append, missing);
    Find(handle, "curl_slist_free_all", l.slist_free_all, missing);
    Find(handle, "curl_multi_init", l.multi_init, missing);
    Find(handle, "curl_multi_add_handle", l.multi_add_handle, missing);
    Find(handle, "curl_multi_remove_handle", l.multi_remove_handle, missing);
    Find(handle, "curl_multi_perform", l.multi_perform, missing);
    Find(handle, "curl_multi_poll", l.multi_poll, missing);
    Find(handle, "curl_multi_wakeup", l.multi_wakeup, missing);
    Find(handle, "curl_multi_info_read", l.multi_info_read, missing);
    Find(handle, "curl_multi_strerror", l.multi_strerror, missing);
    Find(handle, "curl_multi_cleanup", l.multi_cleanup, missing);
    if (missing.empty()) {
        result.library = std::move(library);
    } else { // too old a libcurl: as good as none
        result.whyNot = "cannot load libcurl: " + soname + " has no " + missing;
        dlclose(handle);
    }
    return result;
}

} // namespace

const CurlLibrary *LoadCurlLibrary(const std::string &soname, std::string &whyNot)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto found = g_loaded.find(soname);
    if (found == g_loaded.end())
        found = g_loaded.emplace(soname, Load(soname)).first;
    whyNot = found->second.whyNot;
    return found->second.library.get();
}

const CurlLibrary *CurlLibraryForPosts(std::string &whyNot)
{
    std::string soname;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_libraryForTesting) {
            whyNot.clear();
            return g_libraryForTesting;
        }
        soname = g_sonameForTesting.empty() ? kCurlSoname : g_sonameForTesting;
    }
    return LoadCurlLibrary(soname, whyNot);
}

void SetCurlLibraryForTesting(const CurlLibrary *library)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_libraryForTesting = library;
}

void SetCurlSonameForTesting(const std::string &soname)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sonameForTesting = soname;
}

} // namespace movra
