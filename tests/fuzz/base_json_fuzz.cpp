// Feeds arbitrary bytes to the strict JSON reader that every request, configuration and platform
// reply goes through. Whatever it accepts stays within the nesting limit, and copying, printing
// and describing it must not crash, however the input is shaped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_strict.hpp"

namespace {

// Iteratively, so a fault in the limit shows as an abort here rather than a stack overflow.
std::size_t depth_of(const tovra::json& root) {
    std::size_t deepest = 0;
    std::vector<std::pair<const tovra::json*, std::size_t>> todo{{&root, 0}};
    while (!todo.empty()) {
        auto [value, depth] = todo.back();
        todo.pop_back();
        if (!value->is_structured()) continue;
        deepest = std::max(deepest, depth + 1);
        for (const auto& child : *value) todo.emplace_back(&child, depth + 1);
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto strict = tovra::parse_json_strict(text);
    auto noting = tovra::parse_json_noting_repeats(text);
    if (strict.ok() != (noting.ok() && !noting->repeated)) std::abort();
    if (!noting) return 0;
    const tovra::json& value = noting->value;
    if (depth_of(value) > tovra::kMaxJsonDepth) std::abort();
    tovra::json copy = value;
    auto again = tovra::parse_json_strict(tovra::dump_compact(copy));
    if (!again || *again != value) std::abort();
    if (tovra::brief_json(value).size() > 200) std::abort();
    return 0;
}
