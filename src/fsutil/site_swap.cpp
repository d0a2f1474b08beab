#include "fsutil/site_swap.h"

#include <cerrno>
#include <filesystem>
#include <vector>

#include "fsutil/folder_calls.h"
#include "fsutil/paths.h"
#include "fsutil/platform.h"
#include "fsutil/same_content.h"

namespace folvane::fsutil {

namespace {

constexpr const char* link_name = ".folvane-page-link";

bool same_permissions(const std::string& first, const std::string& second) {
    file_facts a;
    file_facts b;
    return examine_file(first, a) == 0 && examine_file(second, b) == 0 && a.regular && b.regular &&
           a.permissions == b.permissions;
}

// Gives the new tree the earlier file wherever both hold the same file. Where the file system
// cannot link, the earlier file is moved over after the swap instead (`move_later`).
void take_earlier_files(const std::string& built, const std::string& earlier, const std::string& relative,
                        const kept_file& kept, std::vector<std::string>& move_later) {
    std::string folder = relative.empty() ? built : join(built, relative);
    std::vector<std::string> names;
    if (folder_names(folder, names) != 0) return;
    for (const std::string& name : names) {
        std::string inner = relative.empty() ? name : join(relative, name);
        std::string fresh = join(built, inner);
        std::string old = join(earlier, inner);
        path_facts fresh_facts;
        path_facts old_facts;
        if (examine_path(fresh, false, fresh_facts) != 0 || examine_path(old, false, old_facts) != 0) continue;
        if (fresh_facts.folder) {
            if (old_facts.folder) take_earlier_files(built, earlier, inner, kept, move_later);
            continue;
        }
        if (!fresh_facts.regular || !old_facts.regular || old_facts.link) continue;
        // Already the earlier file itself (a download kept because it had not changed): a rename
        // between two names of one file would do nothing and leave the link's name behind.
        if (fresh_facts.inode != 0 && fresh_facts.inode == old_facts.inode && fresh_facts.device == old_facts.device) {
            kept(inner);
            continue;
        }
        if (!same_permissions(fresh, old) || !files_match(fresh, old)) continue;
        std::string linked = join(folder, link_name);
        path_facts taken;
        if (examine_path(linked, false, taken) != 0 || taken.exists) {
            move_later.push_back(inner);
            continue;
        }
        if (link_file(old, linked) == 0 && replace_file(linked, fresh) == 0) {
            // Where inodes are not known (Windows), `fresh` may already be the earlier file: the
            // rename then did nothing and the link's name is still there.
            remove_one_file(linked);
            kept(inner);
            continue;
        }
        remove_one_file(linked);
        move_later.push_back(inner);
    }
}

}  // namespace

result put_site_in_place(temp_folder& built, const std::string& target, const kept_file& kept) {
    entry_look there = look_at(target);
    if (there.error != 0) return file_failure("Could not delete", target, reason_of(there.error));
    if (there.kind == entry_kind::nothing) {
        if (int error = rename_folder(built.path(), target))
            return file_failure("Could not create the folder", target, reason_of(error));
        built.release();
        return std::nullopt;
    }

    std::vector<std::string> move_later;
    if (there.kind == entry_kind::folder) take_earlier_files(built.path(), target, "", kept, move_later);

    std::string earlier_aside = built.path();
    int error = exchange_folders(built.path(), target);
    if (error == ENOSYS) {
        // One rename after the other; the earlier tree gets the hidden folder's name plus "-old",
        // a leftover's name too, and is given back if the new tree cannot follow it.
        earlier_aside = built.path() + "-old";
        error = rename_folder(target, earlier_aside);
        if (error != 0) return file_failure("Could not delete", target, reason_of(error));
        error = rename_folder(built.path(), target);
        if (error != 0) {
            rename_folder(earlier_aside, target);
            return file_failure("Could not create the folder", target, reason_of(error));
        }
        built.retarget(earlier_aside);
    } else if (error != 0) {
        return file_failure("Could not delete", target, reason_of(error));
    }

    for (const std::string& inner : move_later)
        if (replace_file(join(earlier_aside, inner), join(target, inner)) == 0) kept(inner);
    built.discard();
    return std::nullopt;
}

}  // namespace folvane::fsutil
