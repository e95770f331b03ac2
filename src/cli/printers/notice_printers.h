// Printers of an instance's notices, resolved against its environment.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "models/app_notice.h"

namespace mirn::cli {

bool isNoticeDismissed(const std::string& noticeId, const std::set<std::string>& dismissedIds);

std::string formatNoticeList(const std::vector<AppNotice>& notices, const std::set<std::string>& dismissedIds,
                             const std::string& instanceName);
std::string formatNoticeListJSON(const std::vector<AppNotice>& notices, const std::set<std::string>& dismissedIds);

}  // namespace mirn::cli
