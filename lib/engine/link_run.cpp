/*
 * Turns away a node_modules that is no directory before anything is planned, then has the planner
 * plan and write each .bin and hands its records back.
 */
#include "lib/engine/link_run.h"

#include "lib/engine/file_access.h"

namespace {

bool is_a_directory(const std::filesystem::path& node_modules, std::string* why) {
    std::string ignored;  // whatever stands in the way, it is no directory to link
    if (target_type(node_modules, &ignored) == std::filesystem::file_type::directory) return true;
    *why = utf8_of_path(node_modules) + " is no directory";
    return false;
}

}  // namespace

bool link_tree(const LinkRequest& request, std::vector<BinPlan>* plans, std::string* why) {
    if (!is_a_directory(request.node_modules, why)) return false;
    *plans = plan_link(request);
    // True says only that the run took place: commands refused, skipped or failed show in the
    // outcomes of their records.
    return true;
}

bool link_given_packages(const LinkRequest& request, const std::vector<GivenPackage>& given,
                         std::vector<BinPlan>* plans, std::string* why) {
    if (!is_a_directory(request.node_modules, why)) return false;
    *plans = {plan_given_packages(request, given)};
    return true;
}
