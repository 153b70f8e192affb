import QtQuick
import QtQuick.Controls
import QtTest
import QuarnVPN.About

// The about and licences pages offscreen, with the built-in legal texts and no source archive
// beside the test program.
TestCase {
    id: testCase
    name: "AboutPages"
    when: windowShown
    width: 600
    height: 500

    Component { id: aboutComponent; AboutPage { width: 600; height: 500 } }
    Component { id: licensesComponent; ComponentLicensesPage { width: 600; height: 500 } }
    Component {
        id: stackComponent
        StackView { width: 600; height: 500 }
    }

    function findNamed(item, name) {
        if (!item) return null
        if (item.objectName === name) return item
        const children = item.children || []
        for (let i = 0; i < children.length; ++i) {
            const found = findNamed(children[i], name)
            if (found) return found
        }
        if (item.contentItem && item.contentItem !== item) return findNamed(item.contentItem, name)
        return null
    }

    function test_aboutRows() {
        const stack = createTemporaryObject(stackComponent, testCase.Window.window.contentItem)
        stack.push(aboutComponent)
        const page = stack.currentItem
        verify(page)
        compare(findNamed(page, "appTitle").text, "QuarnVPN")
        verify(findNamed(page, "versionLabel").text.startsWith("Version "))
        compare(findNamed(page, "licensesRow").text, "Component licenses")
        compare(findNamed(page, "workingDirRow").text, "Open working directory")
        compare(findNamed(page, "sourceCodeRow").text, "Source code")
        findNamed(page, "licensesRow").clicked()
        tryCompare(stack, "depth", 2)
        verify(findNamed(stack.currentItem, "sourceTitle"))
    }

    function test_licensesPage() {
        const page = createTemporaryObject(licensesComponent, testCase.Window.window.contentItem)
        verify(page)
        compare(findNamed(page, "sourceTitle").text, "Source code — private RC")
        compare(findNamed(page, "sourceSubtitle").text,
                "Place the local source package beside the app folder. Public source hosting is not available yet.")
        verify(!findNamed(page, "sourceFolderButton").visible)
        verify(findNamed(page, "legalText").text.startsWith("# Third-party notices"))
        verify(page.model.componentLicenses.length >= 3)
        verify(!findNamed(page, "openManually").visible)
    }
}
