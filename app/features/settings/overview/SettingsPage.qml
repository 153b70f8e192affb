import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.Localization
import QuarnVPN.Router
import QuarnVPN.Settings.Overview

// The settings home: the options menu in the title bar and one entry per section screen, with
// the logs and about screens below them in a window narrower than the mobile breakpoint.
Page {
    id: page
    property var params: ({})
    readonly property int mobileBreakpoint: 600
    readonly property bool mobile: (Window.width > 0 ? Window.width : width) < mobileBreakpoint
    // The move to a named route; the router's by default.
    property var goNamed: (name) => GoRouterNotifer.router.goNamed(name)

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            Label {
                Layout.fillWidth: true
                leftPadding: 16
                text: Tr.lookup("pages.settings.title")
                textFormat: Text.PlainText
                font.pixelSize: 20
            }
            ToolButton {
                objectName: "optionsMenuButton"
                text: "\u22EE"
                onClicked: optionsMenu.visible ? optionsMenu.close() : optionsMenu.open()
                Menu {
                    id: optionsMenu
                    objectName: "optionsMenu"
                    Menu {
                        objectName: "importMenu"
                        title: Tr.lookup("common.import")
                        MenuItem {
                            objectName: "importClipboard"
                            text: Tr.lookup("pages.settings.options.import.clipboard")
                            onTriggered: SettingsHome.importFromClipboard()
                        }
                        MenuItem {
                            objectName: "importFile"
                            text: Tr.lookup("pages.settings.options.import.file")
                            onTriggered: SettingsHome.importFromFile()
                        }
                    }
                    Menu {
                        objectName: "exportMenu"
                        title: Tr.lookup("common.export")
                        MenuItem {
                            objectName: "exportAnonymousClipboard"
                            text: Tr.lookup("pages.settings.options.export.anonymousToClipboard")
                            onTriggered: SettingsHome.exportAnonymousToClipboard()
                        }
                        MenuItem {
                            objectName: "exportAnonymousFile"
                            text: Tr.lookup("pages.settings.options.export.anonymousToFile")
                            onTriggered: SettingsHome.exportAnonymousToFile()
                        }
                        MenuSeparator {}
                        MenuItem {
                            objectName: "exportAllClipboard"
                            text: Tr.lookup("pages.settings.options.export.allToClipboard")
                            onTriggered: SettingsHome.exportAllToClipboard()
                        }
                        MenuItem {
                            objectName: "exportAllFile"
                            text: Tr.lookup("pages.settings.options.export.allToFile")
                            onTriggered: SettingsHome.exportAllToFile()
                        }
                    }
                    MenuSeparator {}
                    MenuItem {
                        objectName: "resetOptions"
                        text: Tr.lookup("pages.settings.options.reset")
                        onTriggered: SettingsHome.resetOptions()
                    }
                }
            }
        }
    }

    ListView {
        id: entries
        objectName: "settingsEntries"
        anchors.fill: parent
        clip: true
        model: SettingsHome.sections(page.mobile)
        delegate: ItemDelegate {
            objectName: "settingsEntry_" + modelData.route
            width: ListView.view.width
            text: Tr.lookup(modelData.titleKey)
            icon.name: modelData.icon
            onClicked: page.goNamed(modelData.route)
            Label {
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                text: page.mirrored ? "\u2039" : "\u203A"
            }
        }
    }
}
