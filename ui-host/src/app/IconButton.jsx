import { useEffect, useRef } from 'react';
import { Pressable } from 'react-native-web';
import { color, radius } from '../theme/tokens.js';

// A 32 by 32 header button with a tooltip. `danger` turns it red on hover.
export function IconButton({ icon, tooltip, onPress, danger, testID }) {
  const ref = useRef(null);
  useEffect(() => {
    // The primitives library has no tooltip property; the DOM title is one.
    if (ref.current) ref.current.setAttribute('title', tooltip);
  }, [tooltip]);
  return (
    <Pressable
      ref={ref}
      role="button"
      aria-label={tooltip}
      testID={testID}
      onPress={onPress}
      style={({ hovered, pressed }) => [
        {
          width: 32,
          height: 32,
          alignItems: 'center',
          justifyContent: 'center',
          borderRadius: radius.small,
          color: color('fg-muted'),
        },
        hovered && !danger && { backgroundColor: color('state-control-hover'), color: color('fg-primary') },
        hovered && danger && { backgroundColor: color('state-danger'), color: color('fg-on-danger') },
        pressed && { opacity: 0.8 },
      ]}
    >
      {icon}
    </Pressable>
  );
}
