// The directory walk and the decision for each file (not yet written).
#include "driver/scan.h"

namespace zeltra {

bool IsEarlier(const DateTimeRecord&, const DateTimeRecord&) { return false; }

void ScanDirectory(Io&, const RunOptions&, std::string_view, std::string_view,
                   std::string_view) {}

}  // namespace zeltra
