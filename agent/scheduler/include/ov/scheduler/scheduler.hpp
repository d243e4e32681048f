#pragma once
// The job scheduler: runs the server's schedule of jobs and keeps it across restarts.

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

class ov_inventory_t;

class scheduler_t : public boost::enable_shared_from_this<scheduler_t> {
public:
    static boost::shared_ptr<scheduler_t> create(ov_inventory_t& agent);
    ~scheduler_t();

    // On the first call loads the jobs from the state cache and starts scheduling.
    void configure(bool first_time);
    // Sets the stopping flag, cancels the timer and saves the jobs.
    void stop();

protected:
    explicit scheduler_t(ov_inventory_t& agent);

private:
    ov_inventory_t* agent_;
    bool stopping_ = false;
};
