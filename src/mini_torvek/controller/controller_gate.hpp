#pragma once
// What an action object of the engine controller may ask of the controller
// around a change of shared state: the controller's lock, the gates read
// under it and the signal that work ended, nothing else.

#include <mutex>

namespace mini_torvek {

class ControllerGate {
public:
    virtual ~ControllerGate() = default;
    // The controller's lock; held around a gate and the change it lets
    // through. Re-entered by idle(), which takes it again.
    virtual std::recursive_mutex& lock() = 0;
    // Raises the refusal unless a job or a blocking read may start now.
    virtual void idle() = 0;
    // Under the lock: whether the controller closes, whether an engine
    // update holds it, and whether a full task reset waits for its end.
    virtual bool closing() const = 0;
    virtual bool updating() const = 0;
    virtual bool resetting() const = 0;
    // Under the lock, once a job or a background read ended: lets waiting
    // work start (nothing once the controller goes).
    virtual void work_ended() = 0;
};

}  // namespace mini_torvek
