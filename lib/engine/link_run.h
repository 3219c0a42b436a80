#pragma once

// A whole link of a tree, its plan and its writes, without the report: what
// pelx link prints and what the library hands its caller come from these
// records.

#include <string>
#include <vector>

#include "lib/engine/link_plan.h"

// Links the node_modules of `request` and sets `plans` to the records of
// the run; gives false, with why and nothing read, where node_modules is
// no directory.
bool link_tree(const LinkRequest& request, std::vector<BinPlan>* plans, std::string* why);

// Links the packages `given` of the node_modules of `request`, from their
// bins as the caller holds them (plan_given_packages); false as link_tree.
bool link_given_packages(const LinkRequest& request, const std::vector<GivenPackage>& given,
                         std::vector<BinPlan>* plans, std::string* why);
