#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace tovra {

// The fixed-capacity ring of recent log lines. Its storage is allocated once, so a full ring
// drops its oldest line without reallocating.
// Each line is kept with its JSON text, escaped once when it enters, so neither a log event nor
// a snapshot of the ring escapes it again.
class LogRing {
  public:
    explicit LogRing(std::size_t capacity);
    void push(std::string line, std::string json_text);
    void clear();
    std::size_t size() const { return lines_.size(); }
    void copy_to(std::vector<std::string>& out) const;
    // The lines as a JSON array, oldest first.
    void append_json_array(std::string& out) const;

  private:
    struct Entry {
        std::string line;
        std::string json_text;
    };
    const Entry& at(std::size_t i) const { return lines_[(oldest_ + i) % lines_.size()]; }
    std::size_t capacity_;
    std::size_t oldest_ = 0;
    std::vector<Entry> lines_;
};

}  // namespace tovra
