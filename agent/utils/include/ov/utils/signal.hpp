#pragma once
// The component events: boost.signals2 signals without locking, since every component runs on
// the one event-loop thread.

#include <boost/signals2.hpp>

template <class Signature>
using ov_signal_t =
    typename boost::signals2::signal_type<Signature,
                                          boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;
