/*
 * Past() logs the first event at once and counts the later ones, and those still uncounted are
 * flushed by settle(), which the destructor runs too, so a last count is not lost.
 */
#include "bound_notice.hpp"

#include "scan_log.hpp"

#include <utility>

namespace ov::scan::detail {

bound_notice_t::bound_notice_t(std::string reached, std::string counted, clock_t::duration interval)
    : reached_(std::move(reached)),
      counted_(std::move(counted)),
      lines_(runtime::logging::line_budget_t::limits_t{1, interval, 1})
{
}

bound_notice_t::~bound_notice_t() { settle(); }

void bound_notice_t::past(const std::string& detail)
{
    ++total_;
    if (!full_) {
        full_ = true;
        // Uses up the interval's one line, so the first count waits until the interval is over.
        lines_.take("");
        log_line(SX_LOG_WARNING, detail.empty() ? reached_ : reached_ + " (" + detail + ")");
        return;
    }
    ++uncounted_;
    if (lines_.take("").log)
        log_count();
}

void bound_notice_t::settle()
{
    if (uncounted_ != 0)
        log_count();
    full_ = false;
}

void bound_notice_t::log_count()
{
    log_line(SX_LOG_WARNING, std::to_string(uncounted_) + " more " + counted_);
    uncounted_ = 0;
}

} // namespace ov::scan::detail
