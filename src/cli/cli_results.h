#pragma once
// Naming and placing the result files of command-line runs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_parser.h"
#include "convert/output_names.h"
#include "files/file_publish.h"
#include "foundation/progress.h"
#include "foundation/result.h"

namespace vlmr {

// The longest name a result is published under, leaving room for the "_n"
// (up to "_10000") of its later candidates.
inline constexpr std::size_t kPublishedNameBytes = 255 - 6;

// Refuses, before any work, an output folder whose path is too long to hold
// what goes below it: `below` bytes ("/" and names included) within the
// system's path limit. The error names the folder.
Status check_output_path_room(const std::filesystem::path& folder, std::size_t below);

// What a run's results may need below its output folder: a result folder
// named from `label` and one file name of up to the file-name limit.
std::size_t result_path_room(std::string_view label);

// Puts a copy of one file at a new path without replacing anything; the
// source stays.
Status move_into_place(const std::filesystem::path& source,
                       const std::filesystem::path& destination, const CancelFlag& cancel);

// Puts a copy of one file at `folder`/`name`, or at its first free
// candidate; a name that another run takes between the look and the
// placing is passed over, never replaced. Returns where the copy went.
Result<std::filesystem::path> place_under_free_name(const std::filesystem::path& source,
                                                    const std::filesystem::path& folder,
                                                    const std::string& name,
                                                    const CancelFlag& cancel);

struct ResultItem {
  std::filesystem::path produced;  // inside the temporary folder
  std::string final_name;
};

// Renames `folder` to `parent`/`name`, or the first free candidate of
// `name`, never replacing anything; `rename_error` receives the errno of a
// rename that failed for another reason than a taken name.
Result<std::filesystem::path> publish_folder_under_free_name(const std::filesystem::path& folder,
                                                             const std::filesystem::path& parent,
                                                             const std::string& name,
                                                             const FileOps& ops = system_file_ops(),
                                                             int* rename_error = nullptr);

// How the results of one run are published.
struct PublishShape {
  // The folder several results go into, under its first free candidate.
  std::string folder_name = "results";
  // How long another run's hold on the output folder is waited for.
  std::chrono::milliseconds lock_wait{10000};
  FileOps ops = system_file_ops();  // test seam for file systems without renameat2
};

// Places the results of one run into `output_folder`, holding the folder's
// publishing lock: one result as a file under its first free name; several
// as one new folder `shape.folder_name` that appears whole or not at all
// (placed one by one, under one common free number, only where the file
// system cannot rename without replacing).
Result<std::vector<std::filesystem::path>> publish_cli_results(
    const std::filesystem::path& temporary_folder, const std::filesystem::path& output_folder,
    const std::vector<ResultItem>& items, const CancelFlag& cancel, const PublishShape& shape = {});

// A file-name-safe time label such as "01m05_500s".
std::string seconds_to_timecode(double seconds);

// The final name of one produced file; `from_pattern` tells whether a naming
// pattern made it. Fails with "결과 파일 이름 오류" for a path without a name.
struct ResultName {
  std::string final_name;
  bool from_pattern = false;
};
Result<ResultName> name_cli_result(const std::filesystem::path& produced, std::string_view command,
                                   std::string_view conversion_type, const OptionMap& options,
                                   std::string_view base_name, std::string_view tag);

// The regular files and other entries of a folder as full paths, sorted.
Result<std::vector<std::filesystem::path>> list_produced_files(const std::filesystem::path& folder);

}  // namespace vlmr
