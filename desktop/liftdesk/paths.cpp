#include "desktop/liftdesk/host.hpp"

namespace liftdesk {

std::filesystem::path installed_data_dir() { return BANKLIFT_DESKTOP_DATA_DIR; }

}  // namespace liftdesk
