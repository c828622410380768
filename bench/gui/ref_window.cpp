// A reference window for the start-up benchmark: a program of its own that links only Qt.
//   KV_REF_CONTROLS  an ApplicationWindow in the Fusion style with the main page's kinds of
//                    controls (else an empty Qt Quick window)
//   KV_REF_WEBENGINE the same with the web engine initialised before the application object,
//                    as the window does
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#ifdef KV_REF_CONTROLS
#include <QQuickStyle>
#endif
#ifdef KV_REF_WEBENGINE
#include <QtWebEngineQuick/qtwebenginequickglobal.h>
#endif

int main(int argc, char** argv) {
#ifdef KV_REF_CONTROLS
  QQuickStyle::setStyle(QStringLiteral("Fusion"));
#endif
#ifdef KV_REF_WEBENGINE
  QtWebEngineQuick::initialize();
#endif
  QGuiApplication app(argc, argv);
  QQmlApplicationEngine engine;
#ifdef KV_REF_CONTROLS
  engine.loadData(R"(import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
ApplicationWindow {
  width: 1024; height: 600; visible: true; color: "#15181d"
  RowLayout {
    anchors.fill: parent
    ColumnLayout {
      Layout.fillWidth: true
      RowLayout {
        Label { text: "Korvendal"; font.bold: true; Layout.fillWidth: true }
        Button { text: "⟳ Aktualisieren" }
        Button { text: "⚙ Einstellungen" }
      }
      RowLayout { Repeater { model: ["Gottesdienste", "Konferenzen"]; Button { text: modelData; checkable: true } } }
      RowLayout { ComboBox { model: ["2026", "2025"] } ComboBox { model: ["Januar", "Februar"] } }
      ListView {
        Layout.fillWidth: true; Layout.fillHeight: true; clip: true
        model: 40
        delegate: RowLayout { width: ListView.view.width; Label { text: index } Label { text: "Gottesdienst " + index; Layout.fillWidth: true } Button { text: "☰" } }
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }
      }
      CheckBox { text: "Für Autoradio optimieren" }
      Button { text: "⬇  Auf USB kopieren"; highlighted: true }
      ProgressBar { value: 0.5; Layout.fillWidth: true }
    }
    ColumnLayout {
      Layout.preferredWidth: 300
      Label { text: "Bitte einen USB-Speicher anstecken." }
      Button { text: "Sicher entfernen" }
      Button { text: "Speicher freigeben …" }
      TextField { placeholderText: "Name" }
    }
  }
})");
#else
  engine.loadData(R"(import QtQuick
Window { width: 1024; height: 600; visible: true; color: "#15181d" })");
#endif
  if (engine.rootObjects().isEmpty()) return 1;
  return QGuiApplication::exec();
}
