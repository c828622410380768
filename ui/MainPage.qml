import QtQuick

// Placeholder until this page is built; it shows nothing and raises nothing.
Item {
    objectName: "MainPage"
}
