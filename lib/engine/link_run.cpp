#include "engine/link_run.h"

#include "engine/file_access.h"

namespace {

bool is_a_directory(const std::filesystem::path& node_modules, std::string* why) {
    std::string ignored;  // whatever stands in the way, it is no directory to link
    if (target_type(node_modules, &ignored) == std::filesystem::file_type::directory) return true;
    *why = utf8_of_path(node_modules) + " is no directory";
    return false;
}

}  // namespace

bool link_tree(const LinkOptions& options, const std::string& image, std::vector<BinPlan>* plans,
               std::string* why) {
    if (!is_a_directory(options.node_modules, why)) return false;
    *plans = plan_link(options, image);
    return true;
}

bool link_given_packages(const LinkOptions& options, const std::string& image,
                         const std::vector<GivenPackage>& given, std::vector<BinPlan>* plans,
                         std::string* why) {
    if (!is_a_directory(options.node_modules, why)) return false;
    *plans = {plan_given_packages(options, image, given)};
    return true;
}
