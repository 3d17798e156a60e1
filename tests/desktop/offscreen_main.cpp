// The entry of the desktop test programs: widgets on the offscreen
// platform with a private runtime folder and the embedded fonts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>

#include "desktop/shell.h"
#include "test_support.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    static vlmr::testing::TempDir runtime;
    ::chmod(runtime.path().c_str(), 0700);
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime.path().string()));
  }
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  vlmr::register_embedded_fonts();
  return RUN_ALL_TESTS();
}
