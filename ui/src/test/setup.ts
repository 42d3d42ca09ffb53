// happy-dom lays nothing out, so no control would count as visible to the focus trap.
import { setTrapDisplayCheck } from '../lib/focusTrap';

setTrapDisplayCheck('none');
