#pragma once

#include <chrono>
#include <memory>

namespace kavri_host {

// The time source and sleep of a paced loop, so that tests can run it on virtual time.
class PacingClock {
public:
    virtual ~PacingClock() = default;
    virtual std::chrono::nanoseconds now() = 0;
    // Sleeps for the duration, or less once interrupted.
    virtual void sleepFor(std::chrono::milliseconds duration) = 0;
    // Ends the current sleep and makes later ones return at once, until resume.
    virtual void interrupt() = 0;
    virtual void resume() = 0;
    // Ends the current sleep, or the next one when none is under way, once.
    virtual void wake() = 0;
};

// The steady clock and real sleeps.
std::unique_ptr<PacingClock> makeSteadyPacingClock();

}  // namespace kavri_host
