// 18-pixel line icons of the header, each drawn from a few SVG shapes on a 24-unit grid.

function Icon({ children, size = 18 }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.8"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
      style={{ display: 'block', pointerEvents: 'none' }}
    >
      {children}
    </svg>
  );
}

// The shapes of each icon: [element, attributes] in drawing order.
const shapes = {
  system: [
    ['rect', { x: 3, y: 4, width: 18, height: 12, rx: 2 }],
    ['path', { d: 'M8 20h8M12 16v4' }],
  ],
  light: [
    ['circle', { cx: 12, cy: 12, r: 4 }],
    [
      'path',
      { d: 'M12 2v2M12 20v2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M2 12h2M20 12h2M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4' },
    ],
  ],
  dark: [['path', { d: 'M20 14.5A8 8 0 0 1 9.5 4a8 8 0 1 0 10.5 10.5z' }]],
  logs: [
    ['path', { d: 'M6 3h9l4 4v14H6z' }],
    ['path', { d: 'M9 11h7M9 15h7M9 19h4' }],
  ],
  extensions: [
    ['rect', { x: 3, y: 3, width: 7, height: 7, rx: 1.5 }],
    ['rect', { x: 14, y: 3, width: 7, height: 7, rx: 1.5 }],
    ['rect', { x: 3, y: 14, width: 7, height: 7, rx: 1.5 }],
    ['path', { d: 'M17.5 14v7M14 17.5h7' }],
  ],
  settings: [
    ['circle', { cx: 12, cy: 12, r: 3 }],
    [
      'path',
      {
        d: 'M12 2l1.7 2.9 3.3-.6.9 3.2 3.1 1.3-1.3 3.2 1.3 3.2-3.1 1.3-.9 3.2-3.3-.6L12 22l-1.7-2.9-3.3.6-.9-3.2-3.1-1.3L4.3 12 3 8.8l3.1-1.3.9-3.2 3.3.6z',
      },
    ],
  ],
  minimize: [['path', { d: 'M5 12h14' }]],
  maximize: [['rect', { x: 5, y: 5, width: 14, height: 14, rx: 1 }]],
  restore: [
    ['rect', { x: 4, y: 8, width: 12, height: 12, rx: 1 }],
    ['path', { d: 'M8 8V5a1 1 0 0 1 1-1h10a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1h-3' }],
  ],
  close: [['path', { d: 'M6 6l12 12M18 6L6 18' }]],
};

// One element per icon name, made once.
export const icons = Object.fromEntries(
  Object.entries(shapes).map(([name, parts]) => [
    name,
    <Icon>
      {parts.map(([Shape, attributes], i) => (
        <Shape key={i} {...attributes} />
      ))}
    </Icon>,
  ]),
);
