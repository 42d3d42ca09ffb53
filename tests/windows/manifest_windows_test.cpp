// The desktop programs carry their application manifest as the system reads it: resource 1 of
// type RT_MANIFEST in the binary, found by the loader's own resource functions.
#include <windows.h>

#include <gtest/gtest.h>

#include "support/prerequisite.hpp"

#include <filesystem>
#include <string>

namespace tovra {
namespace {

// Starts from the path of the running test program, so the result does not depend on the current
// folder.
std::filesystem::path beside_this_test(const wchar_t* name) {
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    return std::filesystem::path(std::wstring(self, n)).parent_path() / name;
}

// Returns the raw manifest text, or an empty string both when the program cannot be opened and
// when it has no such resource. The file is mapped as data, so none of its code runs and its
// imports are not loaded.
std::string manifest_of(const std::filesystem::path& program) {
    HMODULE module = ::LoadLibraryExW(program.c_str(), nullptr,
                                      LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr) return {};
    std::string text;
    // 24 is the number of RT_MANIFEST, given in the wide form that FindResourceW takes.
    if (HRSRC res = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
        // The resource lies inside the mapped file, so its bytes are copied before FreeLibrary
        // unmaps it.
        if (HGLOBAL data = ::LoadResource(module, res))
            text.assign(static_cast<const char*>(::LockResource(data)),
                        ::SizeofResource(module, res));
    }
    ::FreeLibrary(module);
    return text;
}

// The manifest is searched as plain text and not parsed, so spacing, quotes and the order of
// attributes must match these strings exactly.
TEST(WindowsManifest, DesktopProgramsDeclareDpiControlsOsAndTheirRights) {
    for (const wchar_t* name : {L"tovra.exe", L"tovra-handover.exe"}) {
        const auto program = beside_this_test(name);
        // Sorts out a program that was not built before the manifest is read, since manifest_of
        // would return the same empty text for it.
        if (!std::filesystem::exists(program))
            TOVRA_MISSING_PREREQUISITE("not built: " << program.string());
        const std::string manifest = manifest_of(program);
        ASSERT_FALSE(manifest.empty()) << "no manifest in " << program.string();
        for (const char* wanted : {
                 "<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">"
                 "PerMonitorV2</dpiAwareness>",
                 "true/pm",
                 "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                 "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // Windows 10 and 11
                 "level=\"asInvoker\"",
             })
            EXPECT_NE(manifest.find(wanted), std::string::npos)
                << wanted << " in " << program.string();
    }
}

}  // namespace
}  // namespace tovra
