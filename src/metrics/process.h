#ifndef ORVANTA_METRICS_PROCESS_H_
#define ORVANTA_METRICS_PROCESS_H_

// The process's own metrics, read from /proc when scraped.

#include <string>

namespace orvanta::metrics {

// AppendProcessMetrics appends, in the text exposition format, the
// process_* family the usual client libraries export (CPU seconds,
// resident and virtual memory, open and maximum descriptors, start time)
// and orvanta_build_info with the build's version. It reads
// /proc/self/stat and /proc/self/fd on each call; a value it cannot read
// is left out.
void AppendProcessMetrics(std::string& out);

}  // namespace orvanta::metrics

#endif  // ORVANTA_METRICS_PROCESS_H_
