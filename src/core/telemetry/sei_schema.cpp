// Registration of the telemetry schema when the storage code loads. The generated code adds the
// file descriptor to the default pool on its own; before that, the runtime is asked whether it
// can serve code generated against these headers, a refusal naming "dashcam.proto" and ending
// the program at start.
#include <google/protobuf/stubs/common.h>

#include "core/telemetry/sei.h"

namespace core::telemetry::sei {
namespace {

[[maybe_unused]] const bool schema_registered = [] {
  google::protobuf::internal::VerifyVersion(GOOGLE_PROTOBUF_VERSION, GOOGLE_PROTOBUF_MIN_LIBRARY_VERSION,
                                            "dashcam.proto");
  return SeiMetadata::descriptor() != nullptr;
}();

}  // namespace

// Referenced by the extraction so that the registration is linked wherever telemetry is read.
bool _schema_registered() { return schema_registered; }

}  // namespace core::telemetry::sei
