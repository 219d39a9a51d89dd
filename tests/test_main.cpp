#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace wl::test {
extern int platformSetupDone; // pulls in the platform's test set-up
}

namespace {

// GoogleTest's own printer, except that the message of a failed or skipped
// check is printed here. The stock printer also hands each such message to
// OutputDebugStringA on Windows, which raises an exception and catches and
// unwinds it inside the system library; wine on an emulated x86 does not
// survive that round trip, so the first skip or failure ended the process
// and the tests after it never ran.
class PartResultsOnStdout : public ::testing::TestEventListener {
  public:
    explicit PartResultsOnStdout(::testing::TestEventListener *printer) : printer_(printer) {}

    void OnTestPartResult(const ::testing::TestPartResult &result) override {
        if (result.type() == ::testing::TestPartResult::kSuccess)
            return;
        // The stock printer's layout: "file:line: Failure" or "Skipped", then the message.
        const char *file = result.file_name() != nullptr ? result.file_name() : "unknown file";
        if (result.line_number() >= 0)
            std::printf("%s:%d:", file, result.line_number());
        else
            std::printf("%s:", file);
        std::printf(" %s\n%s\n", result.skipped() ? "Skipped" : "Failure", result.message());
        std::fflush(stdout);
    }

    // Everything else as the stock printer has it.
    void OnTestProgramStart(const ::testing::UnitTest &unit) override {
        printer_->OnTestProgramStart(unit);
    }
    void OnTestIterationStart(const ::testing::UnitTest &unit, int iteration) override {
        printer_->OnTestIterationStart(unit, iteration);
    }
    void OnEnvironmentsSetUpStart(const ::testing::UnitTest &unit) override {
        printer_->OnEnvironmentsSetUpStart(unit);
    }
    void OnEnvironmentsSetUpEnd(const ::testing::UnitTest &unit) override {
        printer_->OnEnvironmentsSetUpEnd(unit);
    }
    void OnTestSuiteStart(const ::testing::TestSuite &suite) override {
        printer_->OnTestSuiteStart(suite);
    }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
    // GoogleTest calls both; its printer implements whichever it was built with.
    void OnTestCaseStart(const ::testing::TestCase &suite) override {
        printer_->OnTestCaseStart(suite);
    }
#endif
    void OnTestStart(const ::testing::TestInfo &test) override { printer_->OnTestStart(test); }
    void OnTestDisabled(const ::testing::TestInfo &test) override {
        printer_->OnTestDisabled(test);
    }
    void OnTestEnd(const ::testing::TestInfo &test) override { printer_->OnTestEnd(test); }
    void OnTestSuiteEnd(const ::testing::TestSuite &suite) override {
        printer_->OnTestSuiteEnd(suite);
    }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
    void OnTestCaseEnd(const ::testing::TestCase &suite) override {
        printer_->OnTestCaseEnd(suite);
    }
#endif
    void OnEnvironmentsTearDownStart(const ::testing::UnitTest &unit) override {
        printer_->OnEnvironmentsTearDownStart(unit);
    }
    void OnEnvironmentsTearDownEnd(const ::testing::UnitTest &unit) override {
        printer_->OnEnvironmentsTearDownEnd(unit);
    }
    void OnTestIterationEnd(const ::testing::UnitTest &unit, int iteration) override {
        printer_->OnTestIterationEnd(unit, iteration);
    }
    void OnTestProgramEnd(const ::testing::UnitTest &unit) override {
        printer_->OnTestProgramEnd(unit);
    }

  private:
    std::unique_ptr<::testing::TestEventListener> printer_;
};

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::TestEventListeners &listeners = ::testing::UnitTest::GetInstance()->listeners();
    // Null only if something released the printer before.
    if (::testing::TestEventListener *printer =
            listeners.Release(listeners.default_result_printer()))
        listeners.Append(new PartResultsOnStdout(printer));
    return wl::test::platformSetupDone != 0 ? RUN_ALL_TESTS() : 1;
}
