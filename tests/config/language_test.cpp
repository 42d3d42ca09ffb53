#include <gtest/gtest.h>

#include "base/language.hpp"

namespace tovra {
namespace {

TEST(Language, TheLocaleChoosesChineseOnlyForChinese) {
    struct Case {
        const char* locale;
        Language expected;
    };
    // Only the part before the first separator counts, and letter case does not matter. `zha` and
    // `zu_ZA` make sure that neither a longer code starting with zh nor another code starting with
    // z passes for Chinese.
    const Case cases[] = {
        {"zh_CN.UTF-8", Language::Chinese}, {"zh_TW", Language::Chinese},
        {"zh-Hant-TW", Language::Chinese},  {"zh", Language::Chinese},
        {"ZH_cn", Language::Chinese},       {"en_US.UTF-8", Language::English},
        {"de_DE", Language::English},       {"C", Language::English},
        {"POSIX", Language::English},       {"", Language::English},
        {"zu_ZA", Language::English},       {"zha", Language::English},
    };
    for (const auto& c : cases) EXPECT_EQ(language_for_locale(c.locale), c.expected) << c.locale;
}

TEST(Language, ASavedChoiceWinsOverTheLocale) {
    EXPECT_EQ(chosen_language("en", "zh_CN.UTF-8"), Language::English);
    EXPECT_EQ(chosen_language("zh-CN", "en_US"), Language::Chinese);
    // An empty or unknown code is no choice, so the locale decides in this row and the next.
    EXPECT_EQ(chosen_language("", "zh_CN"), Language::Chinese);
    EXPECT_EQ(chosen_language("fr", "en_US"), Language::English);
    EXPECT_EQ(language_code(Language::English), "en");
    EXPECT_EQ(language_from_code("zh-CN"), Language::Chinese);
    // Saved codes must match exactly. A bare `zh` is good enough as a locale but is not a code.
    EXPECT_FALSE(language_from_code("zh"));
}

// Every cause and every host text has words in both languages: an empty one would show as a
// blank title or menu item.
TEST(Language, EveryTextExistsInBothLanguages) {
    for (int i = static_cast<int>(Cause::None) + 1; i <= static_cast<int>(Cause::DownloadCut); ++i)
        for (Language l : {Language::Chinese, Language::English})
            EXPECT_FALSE(cause_title(static_cast<Cause>(i), l).empty()) << i;
    for (int i = 0; i <= static_cast<int>(HostText::FolderHeldUnknown); ++i)
        for (Language l : {Language::Chinese, Language::English})
            EXPECT_FALSE(host_text(static_cast<HostText>(i), l).empty()) << i;
    for (Language l : {Language::Chinese, Language::English})
        EXPECT_NE(host_text(HostText::QuitQuestion, l).find("{n}"), std::string_view::npos);
}

TEST(Language, TheTrayLineInEachLanguage) {
    struct Case {
        const char* state;
        int running;
        int wanted;
        bool server_lost;
        const char* chinese;
        const char* english;
    };
    // The ending follows the state. A lost server changes the wording for `failing` but not for
    // `retrying`, though the flag is set in both rows.
    const Case cases[] = {
        {"idle", 0, 0, false, "没有开启的隧道", "No tunnels switched on"},
        {"running", 2, 2, false, "2 / 2 条隧道运行中", "2 / 2 tunnels running"},
        {"connecting", 0, 2, false, "0 / 2 条隧道运行中，正在连接",
         "0 / 2 tunnels running, connecting"},
        {"partial", 1, 2, false, "1 / 2 条隧道运行中，有隧道失败",
         "1 / 2 tunnels running, some tunnels failed"},
        {"failing", 0, 1, true, "0 / 1 条隧道运行中，与服务器的连接中断",
         "0 / 1 tunnels running, connection to the server lost"},
        {"retrying", 0, 1, true, "0 / 1 条隧道运行中，正在重试", "0 / 1 tunnels running, retrying"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tray_summary_text(c.state, c.running, c.wanted, c.server_lost, Language::Chinese),
                  c.chinese);
        EXPECT_EQ(tray_summary_text(c.state, c.running, c.wanted, c.server_lost, Language::English),
                  c.english);
    }
}

}  // namespace
}  // namespace tovra
