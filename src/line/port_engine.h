#pragma once
// The stand-in for the UART interrupt routine: moves bytes between a LineDevice and the rings.
namespace orva {
class PortEngine {
public:
    virtual ~PortEngine() = default;
};
}  // namespace orva
