#pragma once
// The run settings: what the command line asked for, read by the walk.
#include <string>

// "export" is a keyword, so this folder's namespace is "exporting".
namespace folvane::exporting {

struct run_settings {
    std::string site_name;
    std::string user_id;
    std::string api_token;
    std::string template_folder;
    std::string output_folder;
    std::string site_id;
    std::string manual_id;
    std::string article_id;
    std::string manual_file_name;
    std::string object_identifier = "id";
    std::string jobs = "8";  // requests in flight, as given
};

}  // namespace folvane::exporting
