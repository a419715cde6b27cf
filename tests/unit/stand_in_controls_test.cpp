#include "stand_in_controls.h"

#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace pellnor::stand_in {
namespace {

// The stand-in's dialog, the tests and the demo driver find each field by
// its control: every field needs exactly one, and no control two fields.
TEST(StandInControls, OneForEachFieldByItsName) {
    std::set<int> ids;
    for (const Field& field : kFields) {
        SCOPED_TRACE(labelOf(field));
        int matching = 0;
        for (const FieldControl& control : kFieldControls)
            matching += controls(control, field) ? 1 : 0;
        EXPECT_EQ(1, matching);
        const int id = controlOf(field);
        EXPECT_NE(0, id);
        EXPECT_EQ(&field, fieldOfControl(id));
        ids.insert(id);
    }
    EXPECT_EQ(std::size(kFields), ids.size());
    EXPECT_EQ(std::size(kFields), std::size(kFieldControls));
    EXPECT_EQ(nullptr, fieldOfControl(IDC_PROBE));
}

}  // namespace
}  // namespace pellnor::stand_in
