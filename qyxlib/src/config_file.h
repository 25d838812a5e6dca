#pragma once
// config.json's file: replaced whole through a temporary file beside it, and the temporary files
// of writers that died before their rename cleared away.
#include <string>
#include <string_view>

#include "qyx/result.h"

namespace qyx::config::internal {

// Replaces path with content: a temporary file beside it ("config.json.XXXXXX"), 0644, synced and
// renamed over it. The writer holds an flock on its temporary file for as long as the file exists
// under its temporary name, so a clean-up can tell a live writer's file (locked) from a dead
// writer's (lockable).
Status ReplaceFile(const std::string& path, const std::string& content);

// A name mkostemp makes from "config.json.XXXXXX".
bool IsTempName(std::string_view name, std::string_view base);

// Which temporary files a clean-up may take: at a program's start every one no live writer holds;
// at a write only those old enough besides (a writer of an older build held no lock on its file).
enum class TempAge { kAny, kStale };

// Removes the temporary files of writers that died between the temporary file's making and its
// rename. Called with the file lock held: a live writer of this system makes its temporary file
// only under that lock, and holds a lock on the temporary file itself as long as it exists; a file
// that cannot be locked is spared.
void RemoveStaleTemps(const std::string& path, TempAge age);

}  // namespace qyx::config::internal
