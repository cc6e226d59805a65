// The shared library namespace published to extension modules as __QUARN__: whole
// libraries, the same instances the page itself uses. A chunk of its own, so that
// the parts the first screen does not use (most of the primitives library) are
// parsed after the first paint; the page publishes it before it imports any
// extension module.
import * as React from 'react';
import * as ReactDOM from 'react-dom';
import * as jsxRuntime from 'react/jsx-runtime';
import * as ReactNativeWeb from 'react-native-web';
import i18next from 'i18next';
import * as i18nextModule from 'i18next';
import * as ReactI18next from 'react-i18next';

// Production React has no development element factory; modules built in
// development form get one that creates the same elements.
export const jsxDevRuntime = Object.freeze({
  Fragment: jsxRuntime.Fragment,
  jsxDEV: (type, props, key, isStaticChildren) =>
    (isStaticChildren ? jsxRuntime.jsxs : jsxRuntime.jsx)(type, props, key),
});

export function hostGlobals(fontBase) {
  return {
    React,
    ReactDOM,
    jsxRuntime,
    jsxDevRuntime,
    ReactNativeWeb,
    i18n: i18next,
    i18next: i18nextModule,
    ReactI18next,
    fontBase: { size: fontBase, lineHeight: fontBase + 6 },
    versions: typeof __SHARED_LIBRARY_VERSIONS__ === 'object' ? __SHARED_LIBRARY_VERSIONS__ : {},
  };
}
