/*
 * Fills the profile handlers with small lambdas that forward the serial and values unchanged to
 * the profile store. Each one calls Store() when it runs, so filling them in does not touch the
 * store; the first profile request does.
 */
#include "qyx-service/api/profile_requests.h"

#include "qyx-service/internal/pkg/keyevent/keyevent.h"

namespace qyx::api {

Handlers WithProfileRequests(Handlers h) {
  using keyevent::Store;
  h.HasProfile = [](const std::string& sn) { return Store().HasProfile(sn); };
  h.SetGamingMode = [](const std::string& sn, int64_t q, int64_t tab) { Store().SetGamingMode(sn, q, tab); };
  h.SetCurrentLever = [](const std::string& sn, int64_t n) { Store().SetCurrentLever(sn, n); };
  h.ResetAllProfiles = [](const std::string& sn) { Store().ResetAllProfiles(sn); };
  h.SetCurrentProfile = [](const std::string& sn, int64_t n) { Store().SetCurrentProfile(sn, n); };
  h.SaveProfileData = [](const std::string& sn) { Store().SaveProfileData(sn); };
  h.ResetCurrentProfile = [](const std::string& sn) { Store().ResetCurrentProfile(sn); };
  return h;
}

}  // namespace qyx::api
