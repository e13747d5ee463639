#include "desktop/liftdesk/privileged_request.hpp"

#include "liftcore/install/privileged_client.hpp"

namespace liftdesk {

Reply run_system_with(const PrivilegedRequest& request, std::string_view operation,
                      const std::vector<std::string>& arguments) {
  auto answer = request(operation, arguments);
  if (!answer) return std::unexpected(error_text(answer.error()));
  return std::move(*answer);
}

Reply run_system(std::string_view operation, const std::vector<std::string>& arguments) {
  return run_system_with(liftcore::privileged_client::request_operation, operation, arguments);
}

}  // namespace liftdesk
