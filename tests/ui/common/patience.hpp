#pragma once
// What every QML test program hands its tests besides its own objects.
#include <QQmlContext>
#include <QQmlEngine>

#include "support/wait.hpp"

namespace korvendal::testing {

// `Patience`: the budget of a wait for a state in milliseconds, as every test waits
// (support/wait.hpp; UiTestCase.qml).
inline void give_patience(QQmlEngine* engine) {
  engine->rootContext()->setContextProperty(QStringLiteral("Patience"),
                                            static_cast<int>(kPatience.count()));
}

}  // namespace korvendal::testing
