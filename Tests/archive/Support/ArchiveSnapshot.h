#pragma once

// What a reader sees of an archive file: every member the name list names,
// with its bytes and file time. Tests of changes that are cut short compare
// the file afterwards with the archive before and after the change.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Varnholt::Test {

struct ArchiveSnapshot {
    struct Member {
        std::vector<uint8_t> data;
        uint64_t fileTime = 0;
        bool operator==(const Member& other) const = default;
    };
    std::map<std::string, Member> members;
    bool operator==(const ArchiveSnapshot& other) const = default;
};

// Opens the file read-only and reads every listed member whole. False (with
// the reason in *why) when the file does not open, the name list is
// incomplete or a member cannot be read.
bool TakeSnapshot(const std::string& path, ArchiveSnapshot* out, std::string* why);

// A file's bytes; empty when it cannot be read.
std::vector<uint8_t> ReadFileBytes(const std::string& path);

}  // namespace Varnholt::Test
