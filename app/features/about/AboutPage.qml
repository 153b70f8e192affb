import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.Localization
import QuarnVPN.About

// The product's name and version, the clipboard description, the working folder, the
// source-code page and the way to the component licences.
Page {
    id: page

    readonly property var texts: Tr.root
    property alias model: aboutModel
    // Where the licences page is pushed; the page itself when it is not in a StackView.
    property var stack: StackView.view

    AboutPageModel { id: aboutModel }

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            Label {
                Layout.fillWidth: true
                leftPadding: 16
                text: page.texts.pages.about.title
                textFormat: Text.PlainText
                font.pixelSize: 20
            }
            ToolButton {
                objectName: "menuButton"
                text: "\u22EE"
                onClicked: aboutMenu.open()
                Menu {
                    id: aboutMenu
                    MenuItem {
                        objectName: "addToClipboard"
                        text: page.texts.common.addToClipboard
                        onTriggered: aboutModel.addToClipboard()
                    }
                }
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.margins: 16
            spacing: 16
            ColumnLayout {
                Label {
                    objectName: "appTitle"
                    text: page.texts.common.appTitle
                    textFormat: Text.PlainText
                    font.pixelSize: 22
                }
                Label {
                    objectName: "versionLabel"
                    text: page.texts.common.version + " " + aboutModel.versionText
                    textFormat: Text.PlainText
                }
            }
        }
        ItemDelegate {
            objectName: "licensesRow"
            Layout.fillWidth: true
            text: page.texts.connectionReview.licenses
            onClicked: if (page.stack) page.stack.push(licensesComponent)
        }
        ItemDelegate {
            objectName: "workingDirRow"
            Layout.fillWidth: true
            text: page.texts.pages.about.openWorkingDir
            onClicked: aboutModel.openWorkingDir()
        }
        MenuSeparator { Layout.fillWidth: true }
        ItemDelegate {
            objectName: "sourceCodeRow"
            Layout.fillWidth: true
            text: page.texts.pages.about.sourceCode
            onClicked: aboutModel.openSourceCode()
        }
        Item { Layout.fillHeight: true }
    }

    Component {
        id: licensesComponent
        ComponentLicensesPage {}
    }
}
